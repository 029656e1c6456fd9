// Where the adverts come from: the host the connectivity probe reaches and the ad server.
//
// Both are read from the INI file "lombkalauz.ini" in the user's configuration directory
//   [Hirdetes]
//   probe=host[:port]
//   adserver=mysql://user:password@host:port/database
// and the environment overrides the file: LOMBKALAUZ_PROBE and LOMBKALAUZ_ADSERVER take the same
// forms. An empty LOMBKALAUZ_ADSERVER means "no ad server", whatever the file says.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// The host of the connectivity probe.
struct TProbeTarget {
  QString host;
  std::uint16_t port = 80;
};

// The ad server's account and database.
struct TAdServerSettings {
  QString user;
  QString password;
  QString host;
  std::uint16_t port = 3306;
  QString database;
};

struct TAdConfig {
  TProbeTarget probe;
  std::optional<TAdServerSettings> server;  // none: the link test always fails
};

inline constexpr char kProbeVariable[] = "LOMBKALAUZ_PROBE";
inline constexpr char kAdServerVariable[] = "LOMBKALAUZ_ADSERVER";

// The probe host used when nothing is configured: a public web host that answers on port 80.
extern const TProbeTarget kDefaultProbeTarget;

// "host" or "host:port" (port 1..65535); nothing for an empty host or a bad port.
std::optional<TProbeTarget> ParseProbeTarget(const QString& text);

// "mysql://user:password@host:port/database" (the port may be left out; user and password are
// percent-decoded); nothing when the scheme is not mysql or a part is missing.
std::optional<TAdServerSettings> ParseAdServerUrl(const QString& text);

// The INI file in the user's configuration directory.
QString AdConfigFileName();

// The INI file IniFile, then the environment. A value that does not parse is ignored with a
// warning on stderr, as if it were not there.
TAdConfig LoadAdConfig(const QString& iniFile = AdConfigFileName());
