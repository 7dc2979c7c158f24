// The browser sign-in connectors (Saxo, Schwab) against scripted replies in
// each broker's wire format: PKCE, the pasted-address checks (before any
// token request), the token requests' forms and headers, the rotated Saxo
// refresh token stored before the pages are read, paging and the row and
// sign tables.

#include "marrowkit/connectors/sign_in.h"

#include <gtest/gtest.h>

#include "marrowkit/connectors/framework.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/connectors/saxo.h"
#include "marrowkit/connectors/schwab.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/platform/http_transport.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::connectors {
namespace {

using testing::ScriptedTransport;
using namespace std::chrono_literals;

// Dereferences the parse result without checking it, so pass only well-formed timestamp literals.
platform::SysTime at(std::string_view text) { return *platform::parse_timestamp(text); }

// The fixed pair pins the hash and its encoding, while the random values can only be checked for
// length, alphabet and not repeating.
TEST(Pkce, TheRfc7636VectorAndFreshSecrets) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 48 random bytes are 384 bits, and at 6 bits a character that makes 64 characters with no
  // padding. In the same way 24 bytes make the 32 characters expected of a state.
  const std::string verifier = random_urlsafe(48);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(random_urlsafe(24).size(), 32u);
  EXPECT_NE(verifier, random_urlsafe(48));
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The plain encoder keeps its padding, unlike the URL-safe one: 16 bytes are five groups of
  // three and one byte over, so the text ends in two equals signs.
  EXPECT_EQ(base64_text("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
}

TEST(SaxoSignIn, StartsWithAChallengeAndAState) {
  // The true argument selects the simulation hosts, and false gives the live ones in the tests
  // below. The space in the key shows that the value is form-encoded into the address, as APP+1.
  const SignInStart start = SaxoConnector(true).authorize({{"app_key", "APP 1"}});
  const std::string verifier = start.pending.at("code_verifier");
  const std::string state = start.pending.at("state");
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(state.size(), 32u);
  // State and verifier are new on each call, so the expected address is rebuilt from the pending
  // values. Only the challenge derived from the verifier may appear in it; the verifier itself
  // stays in pending until the token request.
  EXPECT_EQ(start.authorize_url, "https://sim.logonvalidation.net/authorize?client_id=APP+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8183%2Fsaxo"
                                 "&response_type=code&state=" + state + "&code_challenge=" + pkce_challenge(verifier) +
                                 "&code_challenge_method=S256");
}

// One pasted address and what must come of it, shared by the Saxo and Schwab tables. When error is
// empty, code is the decoded value the token request has to carry; otherwise code is not looked
// at.
struct AddressCase {
  std::string address;
  std::string error;  // "" when the code is accepted
  std::string code = "abc";
};

// Each case gets its own transport, so its call list starts empty. That lets an accepted address
// prove exactly one token request and a refused one prove none.
TEST(SaxoSignIn, ThePastedAddressIsCheckedBeforeAnyTokenRequest) {
  const Credentials pending{{"code_verifier", "V"}, {"state", "S"}};
  const std::string wrong = "Paste the address the browser shows after signing in; it starts with http://127.0.0.1:8183/saxo.";
  const std::string mismatch(STATE_MISMATCH_MESSAGE);
  // Longer than the 60 characters of the broker's error text that the message may quote, so the
  // clipping shows in the expected sentence.
  const std::string long_error(100, 'e');
  // The first code that is not empty wins, both before a second value and after an empty one.
  // Outer spaces and a slash after the path are tolerated, but scheme, port and path must match.
  // The access_denied case carries the wrong state X and still expects the broker's error, so that
  // error is reported ahead of the state check. An empty state counts as a mismatch.
  const std::vector<AddressCase> cases = {
      {"http://127.0.0.1:8183/saxo?code=abc&state=S", ""},
      {"  http://127.0.0.1:8183/saxo/?state=S&code=abc  ", ""},
      {"http://127.0.0.1:8183/saxo?code=abc&code=zzz&state=S", ""},
      {"http://127.0.0.1:8183/saxo?code=&code=abc&state=S", ""},
      {"http://127.0.0.1:8183/saxo?code=a%2Bb+c&state=S", "", "a+b c"},
      {"http://127.0.0.1:8182/saxo?code=abc&state=S", wrong},
      {"https://127.0.0.1:8183/saxo?code=abc&state=S", wrong},
      {"http://127.0.0.1:8183/other?code=abc&state=S", wrong},
      {"http://127.0.0.1:8183/saxo?error=access_denied&state=X", "Saxo did not complete the sign-in (access_denied)."},
      {"http://127.0.0.1:8183/saxo?error=" + long_error, "Saxo did not complete the sign-in (" + long_error.substr(0, 60) + ")."},
      {"http://127.0.0.1:8183/saxo?code=abc&state=T", mismatch},
      {"http://127.0.0.1:8183/saxo?code=abc&state=", mismatch},
      {"http://127.0.0.1:8183/saxo?state=S", std::string(NO_CODE_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ScriptedTransport transport([](const ScriptedTransport::Call&) {
      return ScriptedTransport::Answer{200, R"({"access_token":"at","refresh_token":"rt-new"})"};
    });
    try {
      const SecretList secrets = SaxoConnector(false).finish_sign_in(transport, {{"app_key", "APP"}}, c.address, pending);
      // Reached only when the address was accepted, so a case that should have been refused fails
      // here by showing the message it expected.
      EXPECT_EQ(c.error, "");
      // The verifier is handed back for storage beside the refresh token because later refresh
      // requests send it again, as the fetch test below checks.
      EXPECT_EQ(secrets, (SecretList{{"refresh_token", "rt-new"}, {"code_verifier", "V"}}));
      ASSERT_EQ(transport.calls().size(), 1u);
      const auto call = transport.calls()[0];
      EXPECT_EQ(call.url, "https://live.logonvalidation.net/token");
      // The code is decoded from the address and encoded afresh for the form. For the case a%2Bb+c
      // the decoded value is "a+b c", so a code passed on raw or decoded twice would not match.
      EXPECT_EQ(call.body, "grant_type=authorization_code&" + platform::form_encode({{"code", c.code}}) +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8183%2Fsaxo&client_id=APP&code_verifier=V");
    } catch (const SignInAddressError& error) {
      // Also catches an accepted case that throws by mistake: its expected error is empty, which
      // cannot equal the message thrown.
      EXPECT_EQ(error.what(), c.error);
      EXPECT_TRUE(transport.calls().empty());
    }
  }
  // A finish without a started sign-in has no state to match.
  ScriptedTransport unused([](const ScriptedTransport::Call&) { return ScriptedTransport::Answer{}; });
  EXPECT_THROW(SaxoConnector(false).finish_sign_in(unused, {{"app_key", "APP"}},
                                                   "http://127.0.0.1:8183/saxo?code=abc&state=S", {}),
               SignInAddressError);
  EXPECT_TRUE(unused.calls().empty());
}

// Here the address is valid and the token endpoint's answer is what fails. A 400 and a 200 without
// a refresh token give the same sentence, since neither leaves anything to store. An unreadable
// body and a 503 keep sentences of their own, so that a passing outage is not reported as a
// refused code.
TEST(SaxoSignIn, TheBrokersRefusalsOfTheCode) {
  const Credentials pending{{"code_verifier", "V"}, {"state", "S"}};
  const std::vector<std::pair<ScriptedTransport::Answer, std::string>> cases = {
      {{400, "{}"}, std::string(SAXO_CODE_REFUSED)},
      {{200, R"({"access_token":"at"})"}, std::string(SAXO_CODE_REFUSED)},
      {{200, "<html>"}, "Saxo returned an unreadable token response."},
      {{503, "{}"}, "The service answered 503."},
  };
  for (const auto& [answer, sentence] : cases) {
    // The lambda holds a reference to the loop's answer, which is fine only because the transport
    // ends with the same iteration.
    ScriptedTransport transport([&](const ScriptedTransport::Call&) { return answer; });
    try {
      SaxoConnector(false).finish_sign_in(transport, {{"app_key", "APP"}}, "http://127.0.0.1:8183/saxo?code=c&state=S",
                                          pending);
      // Records the failure without leaving the test, so the remaining answers are still tried;
      // FAIL would return at once.
      ADD_FAILURE();
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.what(), sentence);
    }
  }
}

// Drives one failed attempt and one good one through the backoff helper. Each token request
// replaces the refresh token, so the new one must be stored before anything else can fail, and the
// retry must send it in place of the one it was started with.
TEST(SaxoFetch, TheRotatedTokenIsStoredBeforeThePagesAndARetryUsesIt) {
  platform::ManualClock clock(at("2025-03-10T12:00:00+00:00"));
  const SaxoConnector saxo(false, &clock);
  // Both counters steer the script: token_requests numbers the refresh tokens handed out, rt-1 and
  // then rt-2, and client_asks makes only the first client request fail.
  int token_requests = 0, client_asks = 0;
  std::vector<std::string> sent_tokens;
  const std::string api = "https://gateway.saxobank.com/openapi";
  ScriptedTransport transport([&](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    if (call.url == "https://live.logonvalidation.net/token") {
      ++token_requests;
      sent_tokens.push_back(call.body);
      return {200, R"({"access_token":"at","refresh_token":"rt-)" + std::to_string(token_requests) + R"("})"};
    }
    // The 503 comes after the token exchange has succeeded, which is the moment when a token not
    // yet stored would be lost.
    if (call.url == api + "/port/v1/clients/me") return ++client_asks == 1 ? ScriptedTransport::Answer{503, "{}"}
                                                                            : ScriptedTransport::Answer{200, R"({"ClientKey":"ck|1"})"};
    if (call.url.starts_with(api + "/port/v1/positions/me")) return {200, R"({"Data":[]})"};
    return {200, R"({"Data":[]})"};
  });
  std::vector<SecretList> stored;
  // The sleep handed in does nothing, so the retry follows at once and the manual clock stays at
  // 12:00. The last argument is the callback that receives the new secrets and sign-in state of
  // each attempt.
  const ConnectorPage page = fetch_with_backoff(
      saxo, {{"app_key", "APP"}, {"refresh_token", "rt-0"}, {"code_verifier", "V"}}, nullptr, transport,
      [](double) {}, platform::system_env(), DEFAULT_ATTEMPTS, DEFAULT_BASE_DELAY,
      [&](const SecretList& secrets, const JsonObject& state) {
        stored.push_back(secrets);
        // The token reply names no lifetime for the refresh token, so one hour is assumed: 12:00
        // becomes 13:00. Both attempts expect the same time because the clock never moves.
        EXPECT_EQ(state.at("refresh_expires_at"), Json("2025-03-10T13:00:00+00:00"));
      });
  ASSERT_EQ(stored.size(), 2u);  // the first before the failing request
  // Only the secret that changed is passed on; the key and the verifier are not repeated.
  EXPECT_EQ(stored[0], (SecretList{{"refresh_token", "rt-1"}}));
  EXPECT_EQ(sent_tokens[0], "grant_type=refresh_token&refresh_token=rt-0&client_id=APP&code_verifier=V");
  // The second attempt sends rt-1, the token the first attempt received, although the credentials
  // given to the helper still hold rt-0.
  EXPECT_EQ(sent_tokens[1], "grant_type=refresh_token&refresh_token=rt-1&client_id=APP&code_verifier=V");
  EXPECT_EQ(page.updated_secrets, (SecretList{{"refresh_token", "rt-2"}}));
  // Without a cursor the window reaches back one year from the clock's day, from 2025-03-10 to
  // 2024-03-10. The bar in the client key has to be percent-encoded, as the key is a path segment
  // here.
  EXPECT_EQ(transport.calls().back().url, api + "/cs/v1/reports/trades/ck%7C1?FromDate=2024-03-10&ToDate=2025-03-10");

  // A 401 on the refresh itself means the stored token no longer works, so the user is told to
  // sign in again instead of being shown a bare status. This fetch is called directly, without the
  // backoff helper.
  ScriptedTransport lapsed([](const ScriptedTransport::Call&) { return ScriptedTransport::Answer{401, "{}"}; });
  try {
    saxo.fetch({{"app_key", "APP"}, {"refresh_token", "rt-0"}, {"code_verifier", "V"}}, nullptr, lapsed, platform::system_env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.what(), SAXO_SIGN_IN_AGAIN);
  }
}

// A connector given no clock of its own reads the time of the transport it
// fetches through: the wiring's PausedTransport carries the Env's clock, and
// its pauses without a sleep of their own wait on that clock.
TEST(SaxoFetch, WithoutItsOwnClockAFetchReadsItsTransportsClock) {
  platform::ManualClock clock(at("2025-03-10T12:00:00+00:00"));
  const std::string api = "https://gateway.saxobank.com/openapi";
  auto scripted = std::make_unique<ScriptedTransport>([&](const ScriptedTransport::Call& call) {
    if (call.url == "https://live.logonvalidation.net/token")
      return ScriptedTransport::Answer{200, R"({"access_token":"at","refresh_token":"rt-1"})"};
    if (call.url == api + "/port/v1/clients/me") return ScriptedTransport::Answer{200, R"({"ClientKey":"CK"})"};
    return ScriptedTransport::Answer{200, R"({"Data":[]})"};
  });
  // Ownership moves into the PausedTransport on the next line, so this reference is kept to read
  // the recorded calls. It stays valid as long as transport lives.
  const ScriptedTransport& calls = *scripted;
  // The empty second argument leaves out the sleep function, which is what sends pause() to the
  // clock further down.
  PausedTransport transport(std::move(scripted), {}, &clock);
  EXPECT_EQ(&transport.clock(), &clock);

  const ConnectorPage page =
      SaxoConnector(false).fetch({{"app_key", "APP"}, {"refresh_token", "rt-0"}, {"code_verifier", "V"}}, nullptr,
                                 transport, platform::system_env());
  // The expiry and the report dates below can come only from the manual clock: the connector was
  // given none, and the system clock would yield other days.
  EXPECT_EQ(page.sign_in_state.at("refresh_expires_at"), Json("2025-03-10T13:00:00+00:00"));
  EXPECT_EQ(calls.calls().back().url, api + "/cs/v1/reports/trades/CK?FromDate=2024-03-10&ToDate=2025-03-10");

  // A pause of 2.5 seconds has to show up both in the clock's slept total and in its current time,
  // which proves that no real waiting took place.
  transport.pause(2.5);
  EXPECT_EQ(clock.slept(), 2500ms);
  EXPECT_EQ(clock.now(), at("2025-03-10T12:00:02.5+00:00"));
  // Without a clock handed in, the inner transport's: the system clock.
  PausedTransport unclocked(std::make_unique<ScriptedTransport>([](const ScriptedTransport::Call&) {
                              return ScriptedTransport::Answer{};
                            }),
                            [](double) {});
  EXPECT_EQ(&unclocked.clock(), &platform::system_clock());
}

// Follows two pages of trades and one of positions through to finished rows, then repeats the
// fetch with a next-page link to another host. An address the script does not know gets a 404, so
// a wrongly built request fails the fetch.
TEST(SaxoFetch, TradesPagesAndPositions) {
  platform::ManualClock clock(at("2025-03-10T12:00:00+00:00"));
  const SaxoConnector saxo(true, &clock);
  const std::string api = "https://gateway.saxobank.com/sim/openapi";
  // The cursor's day becomes FromDate unchanged, in place of the year that is read without a
  // cursor.
  const std::string first = api + "/cs/v1/reports/trades/CK?FromDate=2025-01-02&ToDate=2025-03-10";
  // Not const: the script reads it by reference for each reply, so assigning to it later changes
  // the link that the first page gives.
  std::string next = api + "/cs/v1/reports/trades/CK?page=2";
  ScriptedTransport transport([&](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    // Names a lifetime of 2400 seconds, or 40 minutes, so the expiry checked below is 12:40 and
    // not the assumed hour.
    if (call.url.ends_with("/token")) return {200, R"({"access_token":"at","refresh_token":"rt","refresh_token_expires_in":2400})"};
    if (call.url.ends_with("/port/v1/clients/me")) return {200, R"({"ClientKey":"CK"})"};
    if (call.url == api + "/port/v1/positions/me?FieldGroups=PositionBase%2CDisplayAndFormat")
      return {200, R"({"Data":[{"PositionBase":{"AssetType":"StockOption","Amount":-1,"OpenPrice":2.5,
        "OptionsData":{"ExpiryDate":"2025-01-17T00:00:00Z","PutCall":"Put","Strike":150}},
        "DisplayAndFormat":{"UnderlyingSymbol":"AAPL:xnas"}},
        {"PositionBase":{"AssetType":"Stock","Amount":100,"OpenPrice":150},"DisplayAndFormat":{"Symbol":"MSFT:xnas"}}]})"};
    // ExchangeFee is deliberately not a number. It must count as zero rather than fail the row,
    // which leaves the commission, made positive, as the whole fee of 1.5.
    if (call.url == first)
      return {200, R"({"Data":[{"TradeId":7,"AccountId":"ACC1","AssetType":"StockOption","BuySell":"Sell","OpenClose":"Open",
        "UnderlyingInstrumentSymbol":"AAPL:xnas","ExpiryDate":"2025-01-17","PutCall":"Put","Strike":150,"Amount":-1,
        "Price":2.5,"Commission":-1.5,"ExchangeFee":"x","TradeDate":"2025-01-06T15:00:00Z"}],"__next":")" + next + "\"}"};
    // Covers an assignment, which has no price or amount, a stock sale whose symbol has extra text
    // after the exchange, and a currency trade that must give no row.
    if (call.url == next)
      return {200, R"({"Data":[{"TradeId":8,"AccountId":"ACC1","AssetType":"StockOption","TradeEventType":"Assignment",
        "InstrumentSymbol":"MSFT:xnas","ExpiryDate":"2025-01-17","PutCall":"Call","Strike":400.5,"TradeDate":"2025-01-17"},
        {"TradeId":6,"AccountId":"ACC1","AssetType":"Stock","BuySell":"Sell","InstrumentSymbol":"AAPL:xnas/x","Amount":10,
         "TradeDate":"2025-01-06"},
        {"TradeId":5,"AssetType":"FxSpot","TradeDate":"2025-01-05"}]})"};
    return {404, "{}"};
  });
  const ConnectorPage page = saxo.fetch({{"app_key", "A"}, {"refresh_token", "r"}, {"code_verifier", "v"}},
                                        JsonObject{{"through", "2025-01-02"}}, transport, platform::system_env());
  // Four trades give three rows because the FxSpot one is dropped. They arrive as 7, 8, 6 and come
  // out as 6, 7, 8, so the order is settled after the pages are joined.
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[0].at("event_id"), "6");
  EXPECT_EQ(page.rows[0].at("event_type"), "unsupported_stock_sale");
  EXPECT_EQ(page.rows[0].at("ticker"), "AAPL");
  const HistoryRowMap& put = page.rows[1];
  EXPECT_EQ(put.at("event_type"), "sell_put");
  // The reference is the ticker, the expiry as YYMMDD, P or C, and the strike times 1000 in eight
  // digits: 150 becomes 00150000, and the 400.5 call below becomes 00400500.
  EXPECT_EQ(put.at("option_ref"), "AAPL250117P00150000");
  EXPECT_EQ(put.at("ticker"), "AAPL");
  EXPECT_EQ(put.at("strike"), "150");
  // The trade states no contract size, so this is the value filled in for an option. The missing
  // currency, by contrast, is left empty and not guessed.
  EXPECT_EQ(put.at("multiplier"), "100");
  EXPECT_EQ(put.at("fees"), "1.5");
  EXPECT_EQ(put.at("currency"), "");
  EXPECT_EQ(put.at("account_id"), "ACC1");
  EXPECT_EQ(page.rows[2].at("event_type"), "called_away");
  EXPECT_EQ(page.rows[2].at("option_ref"), "MSFT250117C00400500");
  EXPECT_EQ(page.sign_in_state.at("refresh_expires_at"), Json("2025-03-10T12:40:00+00:00"));
  ASSERT_EQ(page.positions.size(), 2u);
  EXPECT_EQ(page.positions[0].symbol, "AAPL250117P00150000");
  EXPECT_EQ(page.positions[0].quantity, "-1");
  // Quantity times open price times contract size: -1 * 2.5 * 100 = -250. A short position
  // therefore has a negative cost.
  EXPECT_EQ(page.positions[0].cost_basis, "-250");
  EXPECT_EQ(page.positions[1].symbol, "MSFT");

  // This host merely begins with the API's host name, so comparing the start of the text without
  // its closing slash would accept it. The whole fetch must fail with the message, not return the
  // rows of the first page.
  next = "https://gateway.saxobank.com.evil.example/openapi/page2";
  try {
    saxo.fetch({{"app_key", "A"}, {"refresh_token", "r"}, {"code_verifier", "v"}}, JsonObject{{"through", "2025-01-02"}},
               transport, platform::system_env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.what(), SAXO_BAD_NEXT_PAGE_MESSAGE);
  }
}

// Unlike Saxo, the authorize address carries no code challenge, so the state is what ties a pasted
// address to the sign-in that was started.
TEST(SchwabSignIn, KeepsAStateAndChecksThePastedAddress) {
  const SignInStart start = SchwabConnector().authorize({{"client_id", "CID"}, {"client_secret", "CS"}});
  const std::string state = start.pending.at("state");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(start.authorize_url, "https://api.schwabapi.com/v1/oauth/authorize?client_id=CID&redirect_uri=https%3A%2F%2F127.0.0.1%3A8182"
                                 "&response_type=code&state=" + state);
  const std::string wrong = "Paste the address the browser shows after signing in; it starts with https://127.0.0.1:8182.";
  // Scheme, host and port must match, but any path is accepted, because the redirect address has
  // none of its own. The error case carries no state and still reports the broker's reason. With a
  // code present, a missing state is treated like a wrong one.
  const std::vector<AddressCase> cases = {
      {"https://127.0.0.1:8182/?code=C0.b2F%40&state=" + state, "", "C0.b2F@"},
      {"https://127.0.0.1:8182/any/path?code=C0.b2F%40&state=" + state, "", "C0.b2F@"},
      {"http://127.0.0.1:8182/?code=C0&state=" + state, wrong},
      {"https://127.0.0.1:8183/?code=C0&state=" + state, wrong},
      {"https://127.0.0.1:8182?error=access_denied", "Schwab did not complete the sign-in (access_denied)."},
      {"https://127.0.0.1:8182/?code=C0&state=other", std::string(STATE_MISMATCH_MESSAGE)},
      {"https://127.0.0.1:8182/?code=C0", std::string(STATE_MISMATCH_MESSAGE)},
      {"https://127.0.0.1:8182/?state=" + state, std::string(NO_CODE_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ScriptedTransport transport([](const ScriptedTransport::Call&) {
      return ScriptedTransport::Answer{200, R"({"access_token":"at","refresh_token":"rt-s"})"};
    });
    try {
      const SecretList secrets = SchwabConnector().finish_sign_in(
          transport, {{"client_id", "CID"}, {"client_secret", "CS"}}, c.address, start.pending);
      EXPECT_EQ(c.error, "");
      // No verifier was made for this broker, so the refresh token is the only secret to store.
      EXPECT_EQ(secrets, (SecretList{{"refresh_token", "rt-s"}}));
      const auto call = transport.calls().at(0);
      EXPECT_EQ(call.url, "https://api.schwabapi.com/v1/oauth/token");
      // Base64 of "CID:CS": the client id and secret travel in this header and stay out of the
      // form.
      EXPECT_EQ(call.header("Authorization"), "Basic Q0lEOkNT");
      EXPECT_EQ(call.body, "grant_type=authorization_code&" + platform::form_encode({{"code", c.code}}) +
                               "&redirect_uri=https%3A%2F%2F127.0.0.1%3A8182");
    } catch (const SignInAddressError& error) {
      EXPECT_EQ(error.what(), c.error);
      EXPECT_TRUE(transport.calls().empty());
    }
  }
  // Without a started sign-in there is no state to compare: refused.
  ScriptedTransport unused([](const ScriptedTransport::Call&) { return ScriptedTransport::Answer{}; });
  EXPECT_THROW(SchwabConnector().finish_sign_in(unused, {{"client_id", "CID"}, {"client_secret", "CS"}},
                                                "https://127.0.0.1:8182/?code=C0&state=" + state, {}),
               SignInAddressError);
  EXPECT_TRUE(unused.calls().empty());
}

// One account goes through the whole fetch: token, account list, positions, transactions. After
// that come a fetch from a cursor and one whose account is not in the linked list.
TEST(SchwabFetch, TheLinkedAccountAndTheSignTable) {
  // The odd milliseconds are there to be cut: the window's ends are expected as 12:34:56.000Z.
  platform::ManualClock clock(at("2025-03-10T12:34:56.789+00:00"));
  const SchwabConnector schwab(&clock);
  // The spaces around the account number must be trimmed before it is compared with the linked
  // accounts and written into the rows.
  const Credentials keys{{"client_id", "CID"}, {"client_secret", "CS"}, {"refresh_token", "rt"}, {"account_number", " 123 "}};
  // Read by reference in the script, so the last part of the test can swap in another account.
  std::string linked = R"([{"accountNumber":"123","hashValue":"H/1"}])";
  // Activity 5 precedes 4 to test the ordering, and 4 carries its fee as a separate currency item.
  // Activity 6 is the share side of an assignment and gives no row, since the option side, 7,
  // stands for it. The two spaces in "stock  split" must become one underscore, and the dividend
  // is ignored.
  const std::string transactions = R"([
    {"activityId":5,"time":"2025-01-08T15:00:00+0000","type":"TRADE","description":"","transferItems":[
      {"instrument":{"assetType":"OPTION","symbol":"AAPL  250117P00150000"},"amount":1,"price":0.5,"positionEffect":"CLOSING"}]},
    {"activityId":4,"time":"2025-01-06T15:00:00+0000","type":"TRADE","transferItems":[
      {"instrument":{"assetType":"CURRENCY","symbol":"CURRENCY_USD"},"cost":-0.65,"feeType":"COMMISSION"},
      {"instrument":{"assetType":"OPTION","symbol":"AAPL  250117P00150000"},"amount":-1,"price":2.5,"positionEffect":"OPENING"}]},
    {"activityId":6,"time":"2025-01-17T21:00:00+0000","type":"RECEIVE_AND_DELIVER","description":"Option Assignment",
     "transferItems":[{"instrument":{"assetType":"EQUITY","symbol":"MSFT"},"amount":-100}]},
    {"activityId":7,"time":"2025-01-17T21:00:00+0000","type":"RECEIVE_AND_DELIVER","description":"Option Assignment",
     "transferItems":[{"instrument":{"assetType":"OPTION","symbol":"MSFT  250117C00400000"},"amount":1}]},
    {"activityId":8,"time":"2025-01-17T21:00:00+0000","type":"RECEIVE_AND_DELIVER","description":"Removal of option due to expiration",
     "transferItems":[{"instrument":{"assetType":"OPTION","symbol":"QQQ   250117P00500000"},"amount":1}]},
    {"activityId":9,"time":"2025-01-18T21:00:00+0000","type":"RECEIVE_AND_DELIVER","description":"stock  split",
     "transferItems":[{"instrument":{"assetType":"EQUITY","symbol":"NVDA"},"amount":10}]},
    {"activityId":10,"time":"2025-01-18T21:00:00+0000","type":"TRADE","transferItems":[
      {"instrument":{"assetType":"EQUITY","symbol":"NVDA"},"amount":-5,"price":130}]},
    {"activityId":11,"time":"2025-01-18T21:00:00+0000","type":"DIVIDEND_OR_INTEREST"}])";
  ScriptedTransport transport([&](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    if (call.url.ends_with("/v1/oauth/token")) return {200, R"({"access_token":"at","refresh_token":"ignored"})"};
    if (call.url.ends_with("/accountNumbers")) return {200, linked};
    // Later requests name the account by its hash, not its number, and the slash in H/1 has to be
    // encoded to stay inside one path segment.
    if (call.url.ends_with("/accounts/H%2F1?fields=positions"))
      return {200, R"({"securitiesAccount":{"positions":[{"shortQuantity":1,"longQuantity":0,"averagePrice":2.5,
        "instrument":{"assetType":"OPTION","symbol":"AAPL  250117P00150000"}}]}})"};
    if (call.url.find("/transactions?") != std::string::npos) return {200, transactions};
    return {404, "{}"};
  });
  const ConnectorPage page = schwab.fetch(keys, nullptr, transport, platform::system_env());
  const auto calls = transport.calls();
  EXPECT_EQ(calls[0].body, "grant_type=refresh_token&refresh_token=rt");
  EXPECT_EQ(calls[0].header("Authorization"), "Basic Q0lEOkNT");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer at");
  EXPECT_EQ(calls.back().url,
            "https://api.schwabapi.com/trader/v1/accounts/H%2F1/transactions?startDate=2024-03-10T12%3A34%3A56.000Z"
            "&endDate=2025-03-10T12%3A34%3A56.000Z&types=TRADE%2CRECEIVE_AND_DELIVER");
  std::vector<std::string> types;
  for (const auto& row : page.rows) types.push_back(row.at("event_id") + ":" + row.at("event_type"));
  // Rows run by day, and 10 follows 9 within 2025-01-18, which sorting the ids as text would
  // reverse.
  EXPECT_EQ(types, (std::vector<std::string>{"4:sell_put", "5:buy_to_close", "7:called_away", "8:expired",
                                             "9:unsupported_stock_split", "10:unsupported_stock_sale"}));
  // The amount was -1. The event type already says it was a sale, so the row holds the size
  // without a sign.
  EXPECT_EQ(page.rows[0].at("quantity"), "1");
  EXPECT_EQ(page.rows[0].at("fees"), "0.65");
  EXPECT_EQ(page.rows[0].at("account_id"), "123");
  EXPECT_EQ(page.rows[0].at("currency"), "USD");
  // The token reply did include a refresh token, "ignored", but for this broker it must not
  // replace the stored one.
  EXPECT_TRUE(page.updated_secrets.empty());
  EXPECT_TRUE(page.sign_in_state.empty());
  ASSERT_EQ(page.positions.size(), 1u);
  EXPECT_EQ(page.positions[0].symbol, "AAPL250117P00150000");
  // Short 1 and long 0 make a quantity of -1, so the cost is -1 * 2.5 * 100 = -250.
  EXPECT_EQ(page.positions[0].cost_basis, "-250");

  // A cursor day starts the window at midnight UTC of that same day, so the day is read again in
  // full.
  schwab.fetch(keys, JsonObject{{"through", "2025-01-17"}}, transport, platform::system_env());
  EXPECT_NE(transport.calls().back().url.find("startDate=2025-01-17T00%3A00%3A00.000Z"), std::string::npos);

  linked = R"([{"accountNumber":"999","hashValue":"H9"}])";
  // The transport goes on recording across fetches, so the calls of the refused one are counted
  // from here. Neither positions nor transactions may be asked for once the account is found
  // missing.
  const std::size_t before = transport.calls().size();
  try {
    schwab.fetch(keys, nullptr, transport, platform::system_env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.what(), SCHWAB_ACCOUNT_NOT_LINKED_MESSAGE);
  }
  EXPECT_EQ(transport.calls().size(), before + 2);  // the token request and the account numbers
}

}  // namespace
}  // namespace marrowkit::connectors
