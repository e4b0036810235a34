#pragma once
// The main window as the program builds it, from a real core and real models, for the view
// tests. The updater is not started: it never asks a feed unless a test makes it.
#include "app/MainWindow.h"
#include "account/AppCore.h"
#include "host/HostModel.h"
#include "updater/Updater.h"
#include "viewer/ViewerModel.h"

#include <QLabel>
#include <memory>

namespace kestrow::test {

struct ShellParts {
    explicit ShellParts(Updater::Options options = {})
        : core(std::make_unique<AppCore>())
        , viewer(std::make_unique<ViewerModel>(*core))
        , host(std::make_unique<HostModel>(*core))
        , updater(std::make_unique<Updater>(*core, std::move(options)))
        , window(std::make_unique<MainWindow>(*core))
    {
        window->setContent(*viewer, *host, *updater);
    }
    ~ShellParts()
    {
        window.reset();
        updater.reset();
        host.reset();
        viewer.reset();
    }

    // Whether a visible label anywhere in `root` reads `text`.
    static bool showsText(const QWidget* root, const QString& text)
    {
        for (QLabel* label : root->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text)
                return true;
        return false;
    }

    std::unique_ptr<AppCore> core;
    std::unique_ptr<ViewerModel> viewer;
    std::unique_ptr<HostModel> host;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<MainWindow> window;
};

} // namespace kestrow::test
