#pragma once

class QObject;

namespace kestrow {

class HostModel;

// Connects the host model to the program: the sessions it accepts get a real peer link,
// capture, input and sound, and its approval requests show the approval prompt. What the wiring
// keeps lives as a child of `owner`.
void wireHost(HostModel& host, QObject* owner);

} // namespace kestrow
