// The settings page ("settingsPage"): the channel tokens ("whatsappToken", "maxToken"), saved as
// typed and asked about when the page is left with changes that were never saved, the switch
// that shows them ("showTokens"), the autostart switch ("startup") and the button that saves the
// tokens through the engine ("saveTokens").
#pragma once

#include <functional>
#include <map>
#include <string>

#include <QCheckBox>
#include <QLineEdit>

#include "core/engine.h"
#include "core/profile.h"
#include "core/startup.h"
#include "ui/page.h"

namespace kavrel {

class SettingsPage : public Page {
    Q_OBJECT

  public:
    // `engine` and `profile` must outlive the page.
    SettingsPage(Engine& engine, Profile& profile);

    // The page is being left: asks about typed tokens that were never saved, and saves or puts
    // back the stored ones as the user answers. False when the user chose to stay.
    bool confirm_leave();

    // The handlers behind the token import and the autostart switch.
    void import_tokens();
    void set_autostart(bool enabled);
    // The sign-in registration the autostart switch drives; the UI tests put their own here.
    void set_autostart_registration(std::function<void(bool)> registration);

  private:
    Tokens _typed_tokens() const;
    void _save_tokens();

    Engine& engine_;
    Profile& profile_;
    std::map<std::string, QLineEdit*, std::less<>> token_edits_;
    Tokens submitted_tokens_;  // what the last save handed to the engine
    QCheckBox* startup_ = nullptr;
    std::function<void(bool)> register_autostart_ = kavrel::set_autostart;
};

}  // namespace kavrel
