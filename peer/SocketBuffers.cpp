#include "SocketBuffers.h"

#include "GstHandles.h"

#include <nice/agent.h>
#include <sys/socket.h>

namespace kestrow {
namespace {

constexpr int wantedBytes = 4 * 1024 * 1024;

// Privileged processes may go past the system's maximum; others get as much of it as allowed.
void enlarge(int fd, int forceOption, int option)
{
    if (setsockopt(fd, SOL_SOCKET, forceOption, &wantedBytes, sizeof wantedBytes) != 0)
        setsockopt(fd, SOL_SOCKET, option, &wantedBytes, sizeof wantedBytes);
}

void onSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate*, NiceCandidate*, gpointer)
{
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
    if (!socket)
        return; // relayed over TCP, or no plain socket
    const int fd = g_socket_get_fd(socket);
    enlarge(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    enlarge(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    g_object_unref(socket);
}

} // namespace

void enlargeSelectedSocketBuffers(GstElement* webrtc)
{
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    gst::GObjectRef<GObject> holdIce(ice);
    if (!ice || !gst::hasProperty(ice, "agent"))
        return;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst::GObjectRef<NiceAgent> holdAgent(agent);
    if (agent)
        g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), nullptr);
}

} // namespace kestrow
