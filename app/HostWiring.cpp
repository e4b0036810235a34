/*
 * Gives the host model its session factory and one prompt for all its approval requests.
 */
#include "HostWiring.h"

#include "ApprovalPrompt.h"
#include "host/HostModel.h"
#include "host/HostSessionFactory.h"

#include <QPointer>

namespace kestrow {

void wireHost(HostModel& host, QObject* owner)
{
    host.sessionFactory = createHostSession;
    QPointer<ApprovalPrompt> prompt = new ApprovalPrompt(owner);
    host.onApprovalNeeded = [prompt](const QString& name, const QString& code, HostModel::Answer answer) {
        // The handler can outlive the prompt, which goes with `owner`; the request is then
        // refused.
        if (prompt)
            prompt->show(name, code, std::move(answer));
        else
            answer(false);
    };
}

} // namespace kestrow
