// Choosing an advert without a server: the schedule filter's text, the weekday columns, the draw
// of a position, and the configuration of the probe host and the ad server.
#include <QDate>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "AdConfig.h"
#include "AdSelection.h"

namespace {

struct FilterCase {
  int kind;
  QDateTime now;
  QChar separator;
  const char* expected;
};

TEST(AdSelectionTest, FilterTextIsExactForEveryKindDateTimeAndWeekday) {
  const FilterCase cases[] = {
      {1, QDateTime(QDate(2026, 12, 11), QTime(14, 5, 9)), QLatin1Char(':'),
       "(DATKEZD <= '2026.12.11') and (DATVEG >= '2026.12.11') and (NAPIMEGJKEZDTIME <= '14:05') "
       "and (NAPIMEGJVEGETIME >='14:05') and (TIP = 1) and (PENTEK = true) and "
       "(HATRALEVOKLIKK > 0)"},
      {3, QDateTime(QDate(2027, 1, 3), QTime(0, 0, 0)), QLatin1Char(':'),
       "(DATKEZD <= '2027.01.03') and (DATVEG >= '2027.01.03') and (NAPIMEGJKEZDTIME <= '00:00') "
       "and (NAPIMEGJVEGETIME >='00:00') and (TIP = 3) and (VASARNAP = true) and "
       "(HATRALEVOKLIKK > 0)"},
      {1, QDateTime(QDate(2026, 6, 1), QTime(23, 59, 59)), QLatin1Char('.'),
       "(DATKEZD <= '2026.06.01') and (DATVEG >= '2026.06.01') and (NAPIMEGJKEZDTIME <= '23.59') "
       "and (NAPIMEGJVEGETIME >='23.59') and (TIP = 1) and (HETFO = true) and "
       "(HATRALEVOKLIKK > 0)"},
      // A time separator that is a quote is doubled inside the literal.
      {3, QDateTime(QDate(2026, 2, 28), QTime(7, 30, 0)), QLatin1Char('\''),
       "(DATKEZD <= '2026.02.28') and (DATVEG >= '2026.02.28') and (NAPIMEGJKEZDTIME <= "
       "'07''30') and (NAPIMEGJVEGETIME >='07''30') and (TIP = 3) and (SZOMBAT = true) and "
       "(HATRALEVOKLIKK > 0)"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.now.toString(Qt::ISODate).toStdString());
    EXPECT_EQ(AdvertFilter(c.kind, c.now, c.separator).toStdString(), c.expected);
  }
}

TEST(AdSelectionTest, EachWeekdayHasItsColumn) {
  // 2026-12-06 is a Sunday.
  const char* columns[] = {"VASARNAP", "HETFO",  "KEDD",   "SZERDA",
                           "CSUTORTOK", "PENTEK", "SZOMBAT"};
  for (int day = 0; day < 7; ++day)
    EXPECT_EQ(WeekdayColumn(QDate(2026, 12, 6).addDays(day)).toStdString(), columns[day]);
}

TEST(AdSelectionTest, QuotingDoublesInnerQuotes) {
  EXPECT_EQ(QuotedSqlText(QStringLiteral("O'x")), QStringLiteral("'O''x'"));
  EXPECT_EQ(QuotedSqlText(QString()), QStringLiteral("''"));
}

// Draws from a fixed sequence of numbers.
std::function<int(int)> Scripted(std::deque<int> numbers) {
  auto queue = std::make_shared<std::deque<int>>(std::move(numbers));
  return [queue](int) {
    const int next = queue->front();
    queue->pop_front();
    return next;
  };
}

TEST(AdSelectionTest, WithThreeOrMoreRowsTheLastPositionIsDrawnAgain) {
  int last = 2;
  EXPECT_EQ(DrawPosition(3, last, Scripted({2, 2, 2, 3})), 3);
  EXPECT_EQ(last, 3);
}

TEST(AdSelectionTest, WithOneOrTwoRowsARepeatStands) {
  for (int count : {1, 2}) {
    int last = 1;
    EXPECT_EQ(DrawPosition(count, last, Scripted({1})), 1) << count;
    EXPECT_EQ(last, 1);
  }
}

TEST(AdSelectionTest, ClockSeededDrawsCoverAllPositionsAndNeverRepeatOverManyTicks) {
  for (int count : {3, 4, 7}) {
    int last = 0;
    std::map<int, int> seen;
    for (int tick = 0; tick < 400; ++tick) {
      const int previous = last;
      const int position = DrawPosition(count, last, ClockSeededUniform());
      ASSERT_GE(position, 1);
      ASSERT_LE(position, count);
      ASSERT_NE(position, previous) << "tick " << tick << " of " << count;
      ++seen[position];
    }
    EXPECT_EQ(static_cast<int>(seen.size()), count);
  }
}

// --- Configuration -------------------------------------------------------------------------------

TEST(AdConfigTest, ProbeTargets) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, int>> expected;
  };
  const Case cases[] = {
      {"example.org", std::make_pair("example.org", 80)},
      {"example.org:8080", std::make_pair("example.org", 8080)},
      {" 127.0.0.1:9 ", std::make_pair("127.0.0.1", 9)},
      {"", std::nullopt},
      {":80", std::nullopt},
      {"example.org:", std::nullopt},
      {"example.org:0", std::nullopt},
      {"example.org:65536", std::nullopt},
      {"example.org:http", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto target = ParseProbeTarget(QString::fromUtf8(c.text));
    ASSERT_EQ(target.has_value(), c.expected.has_value());
    if (!target) continue;
    EXPECT_EQ(target->host.toStdString(), c.expected->first);
    EXPECT_EQ(target->port, c.expected->second);
  }
}

TEST(AdConfigTest, AdServerAddresses) {
  const auto full = ParseAdServerUrl(QStringLiteral("mysql://ads:p%40ss%3Aw@db.example.org:3307/hirdetes"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->user, QStringLiteral("ads"));
  EXPECT_EQ(full->password, QStringLiteral("p@ss:w"));
  EXPECT_EQ(full->host, QStringLiteral("db.example.org"));
  EXPECT_EQ(full->port, 3307);
  EXPECT_EQ(full->database, QStringLiteral("hirdetes"));

  const auto defaultPort = ParseAdServerUrl(QStringLiteral("mysql://ads:x@127.0.0.1/hirdetes"));
  ASSERT_TRUE(defaultPort);
  EXPECT_EQ(defaultPort->port, 3306);

  for (const char* bad : {"", "http://ads:x@h:1/db", "mysql://h:1/db", "mysql://ads:x@h:1/",
                          "mysql://ads:x@:1/db", "mysql://ads:x@h:1/a/b", "not a url"})
    EXPECT_FALSE(ParseAdServerUrl(QString::fromUtf8(bad))) << bad;
}

// Sets or unsets an environment variable for the life of the object.
class TEnvironmentVariable {
 public:
  TEnvironmentVariable(const char* name, std::optional<QByteArray> value)
      : name_(name), previous_(qEnvironmentVariableIsSet(name)
                                   ? std::optional<QByteArray>(qgetenv(name))
                                   : std::nullopt) {
    Apply(value);
  }
  ~TEnvironmentVariable() { Apply(previous_); }

 private:
  void Apply(const std::optional<QByteArray>& value) {
    if (value) qputenv(name_, *value);
    else qunsetenv(name_);
  }
  const char* name_;
  std::optional<QByteArray> previous_;
};

TEST(AdConfigTest, TheIniFileIsReadAndTheEnvironmentOverridesIt) {
  QTemporaryDir directory;
  const QString ini = directory.filePath(QStringLiteral("lombkalauz.ini"));
  {
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Hirdetes]\nprobe=probe.example.org:81\n"
               "adserver=mysql://ini:secret@ads.example.org:3308/hirdetesek\n");
  }
  {
    TEnvironmentVariable probe(kProbeVariable, std::nullopt);
    TEnvironmentVariable server(kAdServerVariable, std::nullopt);
    const TAdConfig config = LoadAdConfig(ini);
    EXPECT_EQ(config.probe.host, QStringLiteral("probe.example.org"));
    EXPECT_EQ(config.probe.port, 81);
    ASSERT_TRUE(config.server);
    EXPECT_EQ(config.server->user, QStringLiteral("ini"));
    EXPECT_EQ(config.server->port, 3308);
  }
  {
    TEnvironmentVariable probe(kProbeVariable, QByteArray("127.0.0.1:9"));
    TEnvironmentVariable server(kAdServerVariable, QByteArray("mysql://env:pw@127.0.0.1:4000/db"));
    const TAdConfig config = LoadAdConfig(ini);
    EXPECT_EQ(config.probe.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(config.probe.port, 9);
    ASSERT_TRUE(config.server);
    EXPECT_EQ(config.server->user, QStringLiteral("env"));
  }
  {
    // An empty setting in the environment means no ad server at all.
    TEnvironmentVariable server(kAdServerVariable, QByteArray());
    EXPECT_FALSE(LoadAdConfig(ini).server);
  }
  {
    // Nothing configured: a public probe host on port 80, no ad server.
    TEnvironmentVariable probe(kProbeVariable, std::nullopt);
    TEnvironmentVariable server(kAdServerVariable, std::nullopt);
    const TAdConfig config = LoadAdConfig(directory.filePath(QStringLiteral("missing.ini")));
    EXPECT_EQ(config.probe.host, kDefaultProbeTarget.host);
    EXPECT_EQ(config.probe.port, 80);
    EXPECT_FALSE(config.server);
  }
}

}  // namespace
