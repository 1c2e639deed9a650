// Choosing the e-mail backend from the settings, and the required-settings rule behind it.
// Settings are built directly (unchecked), so combinations that a settings file cannot hold,
// such as an empty recipient list, are reachable too.
#include "korvane/email/registry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "expect_throw_msg.hpp"
#include "korvane/email/mailtrap_backend.hpp"
#include "korvane/email/smtp_backend.hpp"
#include "korvane/exceptions.hpp"

namespace {

using korvane::EmailConfigurationError;
using korvane::ProcessLogsConfig;
using korvane::SettingsField;
using namespace korvane::email;
using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;

using OptBackend = std::optional<korvane::EmailBackendType>;
// Typed as optionals so that they fit the Settings constructor in the same place as std::nullopt,
// which stands for no backend.
const OptBackend kSmtp = korvane::EmailBackendType::smtp;
const OptBackend kMailtrap = korvane::EmailBackendType::mailtrap;

// One row's settings in compact form. The arguments are positional, in the order backend, sender,
// recipients, login, password, server, token, and the last four may be left out: login is then on
// and the texts are unset. make() turns the row into the real settings type.
struct Settings {
  Settings(OptBackend backend, OptText from, std::optional<Strings> to, bool auth = true,
           OptText pw = std::nullopt, OptText server = std::nullopt, OptText token = std::nullopt)
      : backend(std::move(backend)),
        from(std::move(from)),
        to(std::move(to)),
        auth(auth),
        pw(std::move(pw)),
        server(std::move(server)),
        token(std::move(token)) {}

  OptBackend backend;
  OptText from;
  std::optional<Strings> to;
  bool auth;
  OptText pw, server, token;

  // Copies the seven values without any check and leaves other fields at their defaults. The
  // result is a new object, so a caller that hands it to get_backend must store it first: the
  // backend keeps a reference to it.
  ProcessLogsConfig make() const {
    ProcessLogsConfig c;
    c.email_backend = backend;
    c.email_from_addr = from;
    c.email_to_addrs = to;
    c.smtp_auth = auth;
    c.email_pw = pw;
    c.smtp_server = server;
    c.mailtrap_token = token;
    return c;
  }
};

const OptText kNone = std::nullopt;
const OptText kFrom = "reports@example.com";
const std::optional<Strings> kTo = Strings{"ops@example.com"};
// No list and an empty list are kept apart here because the settings can hold either; the rule
// must treat both as missing.
const std::optional<Strings> kNoTo = std::nullopt;
const std::optional<Strings> kEmptyTo = Strings{};

// is_email_configured over the combinations that matter; "" in `error` means it returns
// `configured`.
TEST(EmailRegistry, IsEmailConfiguredTable) {
  struct Case {
    Settings s;
    // Read only if `error` is empty, since a call that throws returns nothing. Rows with an error
    // carry false merely to fill the place.
    bool configured;
    std::string error;
    const char* why;
  };
  // The rows pin a check in two stages. Sender and recipients come first, and only if both are
  // present are the backend's own fields tested. The row with an empty sender, no recipients, no
  // password and no server therefore names just email_from_addr and email_to_addrs, while the row
  // that has both addresses goes on to email_pw and smtp_server.
  const Case cases[] = {
      {{std::nullopt, kNone, kNoTo, true, kNone, kNone, kNone},
       false,
       "",
       "no backend: nothing tested"},
      {{kSmtp, kFrom, kTo, true, "pw", "mail.example.com", kNone}, true, "", "complete smtp"},
      {{kSmtp, kFrom, kTo, false, kNone, "mail.example.com", kNone},
       true,
       "",
       "password not needed without login"},
      {{kMailtrap, kFrom, kTo, true, kNone, kNone, "tok"},
       true,
       "",
       "mailtrap looks at its token only"},
      {{kSmtp, kNone, kTo, true, "pw", "mail.example.com", kNone},
       false,
       "Email backend 'smtp' missing required fields: email_from_addr",
       "no sender"},
      {{kSmtp, kFrom, kNoTo, true, "pw", "mail.example.com", kNone},
       false,
       "Email backend 'smtp' missing required fields: email_to_addrs",
       "no recipients"},
      {{kSmtp, kFrom, kEmptyTo, true, "pw", "mail.example.com", kNone},
       false,
       "Email backend 'smtp' missing required fields: email_to_addrs",
       "an empty recipient list counts as missing"},
      {{kSmtp, "", kNoTo, true, kNone, kNone, kNone},
       false,
       "Email backend 'smtp' missing required fields: email_from_addr, email_to_addrs",
       "sender and recipients first; the backend's own fields are not reported with them"},
      {{kSmtp, kFrom, kTo, true, kNone, kNone, "tok"},
       false,
       "Email backend 'smtp' missing required fields: email_pw, smtp_server",
       "a mailtrap token does not help smtp"},
      {{kSmtp, kFrom, kTo, false, kNone, kNone, kNone},
       false,
       "Email backend 'smtp' missing required fields: smtp_server",
       "login off: no password needed"},
      {{kMailtrap, kFrom, kTo, true, "pw", "mail.example.com", kNone},
       false,
       "Email backend 'mailtrap' missing required fields: mailtrap_token",
       "smtp fields do not help mailtrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessLogsConfig cfg = c.s.make();
    // An empty text cannot be a real message, so it is free to mean that no exception is expected.
    if (c.error.empty())
      EXPECT_EQ(is_email_configured(cfg), c.configured);
    else
      EXPECT_THROW_MSG(is_email_configured(cfg), EmailConfigurationError, c.error);
  }
}

TEST(EmailRegistry, GetBackendMakesTheNamedBackendWithoutTestingSenderOrRecipients) {
  // Every other setting is filled in, so the null result is due to the unset backend alone and is
  // not an error.
  ProcessLogsConfig none =
      Settings{std::nullopt, kFrom, kTo, true, "pw", "mail.example.com", "t"}.make();
  EXPECT_EQ(get_backend(none), nullptr);

  // Sender and recipients are unset, which is_email_configured would refuse; get_backend looks
  // only at what the backend itself needs.
  ProcessLogsConfig smtp = Settings{kSmtp, kNone, kNoTo, true, "pw", "mail.example.com"}.make();
  auto a = get_backend(smtp);
  auto b = get_backend(smtp);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(dynamic_cast<SMTPBackend*>(a.get()), nullptr);
  EXPECT_EQ(a->name(), "smtp");
  EXPECT_NE(a.get(), b.get()) << "every call makes a new backend";
  // Compares addresses, not values: the backend holds no copy, so the settings must outlive it,
  // and both must not be separated by returning the backend from a scope that owns the settings.
  EXPECT_EQ(&a->config(), &smtp) << "the backend refers to the run's settings";

  ProcessLogsConfig mailtrap = Settings{kMailtrap, kNone, kNoTo, true, kNone, kNone, "t"}.make();
  auto m = get_backend(mailtrap);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(dynamic_cast<MailtrapBackend*>(m.get()), nullptr);
}

TEST(EmailRegistry, BackendsAreRegisteredInOrder) {
  // Fatal on purpose, because the lines below index the table and must not run on a shorter one.
  ASSERT_EQ(EMAIL_BACKENDS.size(), 2u);
  EXPECT_EQ(EMAIL_BACKENDS[0].name, "smtp");
  EXPECT_EQ(EMAIL_BACKENDS[1].name, "mailtrap");
}

// The required-settings rule: gated fields stay in the list, the gate decides whether they count.
TEST(EmailBackendRule, RequiredAndMissingFields) {
  // Called without any settings, so the list is the same whether login is on or off; email_pw
  // stays in it, and validate_config is what skips it when smtp_auth is false.
  EXPECT_EQ(SMTPBackend::get_required_fields(), (Strings{"email_pw", "smtp_server"}));
  EXPECT_EQ(MailtrapBackend::get_required_fields(), (Strings{"mailtrap_token"}));
  // Names are matched with their case, and an unknown one gives an empty list instead of an
  // exception. An empty result thus does not prove that a backend exists.
  EXPECT_EQ(required_fields_for("Smtp"), Strings{});

  struct Case {
    Settings s;
    // The same settings are judged by both backends, whichever one the row selects, because
    // validate_config does not look at email_backend.
    Strings smtp_missing, mailtrap_missing;
    const char* why;
  };
  // Sender and recipients are present throughout, as they play no part in these lists. In the
  // second and third rows login is off and only the server "h" is needed, so the SMTP list is
  // empty with or without a password. In the last row both texts are set but empty and are
  // reported just like unset ones.
  const Case cases[] = {
      {{kSmtp, kFrom, kTo, true, kNone, kNone},
       {"email_pw", "smtp_server"},
       {"mailtrap_token"},
       "login on: both smtp fields"},
      {{kSmtp, kFrom, kTo, false, "pw", "h"},
       {},
       {"mailtrap_token"},
       "login off: a password is simply not looked at"},
      {{kSmtp, kFrom, kTo, false, kNone, "h"}, {}, {"mailtrap_token"}, "login off, no password"},
      {{kMailtrap, kFrom, kTo, true, kNone, kNone, "t"},
       {"email_pw", "smtp_server"},
       {},
       "the token satisfies mailtrap only"},
      {{kSmtp, kFrom, kTo, true, "", ""},
       {"email_pw", "smtp_server"},
       {"mailtrap_token"},
       "empty texts are missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessLogsConfig cfg = c.s.make();
    EXPECT_EQ(SMTPBackend::validate_config(cfg), c.smtp_missing);
    EXPECT_EQ(MailtrapBackend::validate_config(cfg), c.mailtrap_missing);
  }
}

TEST(EmailBackendRule, MissingMeansAbsentEmptyFalseOrZero) {
  // mailtrap_token is left untouched on purpose and serves as the absent case below.
  ProcessLogsConfig c;
  c.smtp_port = 0;
  c.smtp_timeout = 30;
  // A false boolean counts as missing, so a boolean in a list of required fields would demand
  // true, not merely that it was set.
  c.smtp_auth = false;
  c.smtp_starttls = true;
  c.email_to_addrs = Strings{};
  c.email_from_addr = "";
  c.smtp_server = "h";
  EXPECT_TRUE(is_missing(c, SettingsField::smtp_port));
  EXPECT_FALSE(is_missing(c, SettingsField::smtp_timeout));
  EXPECT_TRUE(is_missing(c, SettingsField::smtp_auth));
  EXPECT_FALSE(is_missing(c, SettingsField::smtp_starttls));
  EXPECT_TRUE(is_missing(c, SettingsField::email_to_addrs));
  EXPECT_TRUE(is_missing(c, SettingsField::email_from_addr));
  EXPECT_TRUE(is_missing(c, SettingsField::mailtrap_token));
  EXPECT_FALSE(is_missing(c, SettingsField::smtp_server));
  // A field is named by its enumerator: a misspelt name does not compile.
  static_assert(!std::is_invocable_v<decltype(&is_missing), const ProcessLogsConfig&, const char*>);
}

}  // namespace
