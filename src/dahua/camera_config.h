#pragma once

// The Dahua routes: the LAN scan, and three calls to one camera's HTTP
// configuration interface with digest authentication (tune the main stream
// for recording, switch the siren, read a configuration section).
//
// A camera is named by the "ip" query value: an IPv4 address or a host name
// of letters, digits, "-" and ".", optionally with ":" and a port; anything
// else is refused before the camera is called. The password is the "pass"
// value, else KIVANDOR_DAHUA_PASSWORD (trimmed), else the stored setting
// "dahua_default_password"; the user is "user", else "admin".

#include <string>
#include <string_view>

#include "net/http.h"

namespace dahua {

inline constexpr std::string_view kDefaultPasswordSetting = "dahua_default_password";

void scanDahuaHandler(net::ResponseWriter& w, net::Request& r);
void dahuaSetupHandler(net::ResponseWriter& w, net::Request& r);
void dahuaAlarmHandler(net::ResponseWriter& w, net::Request& r);
void dahuaGetConfigHandler(net::ResponseWriter& w, net::Request& r);

// Stores the factory password of the maker's cameras as the setting when the
// setting is missing, so that it can be changed without a new build.
void seedDefaultPasswordSetting();

// Whether the value may name a camera in a URL (see above).
bool validCameraHost(std::string_view host);

// Whether the camera's reply says the change was made: one of its lines is
// exactly "OK" ("NOT OK" or "TOKEN" is not).
bool cameraAcknowledged(std::string_view output);

}  // namespace dahua
