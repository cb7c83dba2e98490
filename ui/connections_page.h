// The connections page ("connectionsPage"): one card for each channel and, under the cards, the
// hosted worker's state in one line ("hostedLine"), which tells the closing state once the exit
// has begun.
#pragma once

#include <map>
#include <string>

#include <QString>

#include "core/engine.h"
#include "core/profile.h"
#include "ui/page.h"

namespace kavrel {

class ChannelCard;
class ElidedLabel;

class ConnectionsPage : public Page {
    Q_OBJECT

  public:
    // `engine` and `profile` must outlive the page.
    ConnectionsPage(Engine& engine, Profile& profile);

    void render(const EngineSnapshot& snapshot);
    // The exit has begun: the cards can no longer be used, and the line says `closing`.
    void begin_closing(const QString& closing);
    // The line under the cards says `text` (the worker has ended).
    void show_line(const QString& text);

    // Asks before signing the channel out, which takes a new scan to undo.
    void confirm_logout(const std::string& channel);

  private:
    Engine& engine_;
    Profile& profile_;
    std::map<std::string, ChannelCard*, std::less<>> cards_;
    ElidedLabel* hosted_line_ = nullptr;
    bool closing_ = false;
};

}  // namespace kavrel
