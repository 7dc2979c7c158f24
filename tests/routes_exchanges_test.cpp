// The crypto exchange connectors end to end over real sockets: the local API
// with each built exchange adapter behind it, talking HTTPS to a loopback
// stand-in that speaks the exchange's wire format and checks its signature,
// through keys → fetch → preview → confirmation → cursor. Keys live in an
// in-memory keystore; the clock is a manual one, so pacing waits move it.

#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/exchanges/client.h"
#include "marrowkit/exchanges/import.h"
#include "marrowkit/exchanges/signing.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/api_client.h"
#include "tests/support/http_stub.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

constexpr std::int64_t JAN1 = 1735689600000;  // 2025-01-01T00:00:00Z
const std::vector<std::string> EXCHANGE_HOSTS = {"api.bybit.eu", "api.kraken.com", "revx.revolut.com", "api.crypto.com",
                                                 "eea.okx.com",  "api.coinbase.com"};

std::string ok(const std::string& result) { return R"({"retCode":0,"retMsg":"OK","result":)" + result + "}"; }

// The Bybit v5 stand-in: public instruments, and signed balance, executions
// (two pages in the window that holds them), deposits and withdrawals.
struct BybitStandIn {
  explicit BybitStandIn(HttpStub& stub) {
    stub.on("GET", "/v5/market/instruments-info", [](const StubRequest&) {
      return StubResponse{200, {}, ok(R"({"category":"spot","list":[
        {"symbol":"SOLEUR","baseCoin":"SOL","quoteCoin":"EUR"},{"symbol":"SOLUSDT","baseCoin":"SOL","quoteCoin":"USDT"},
        {"symbol":"ETHEUR","baseCoin":"ETH","quoteCoin":"EUR"}],"nextPageCursor":""})")};
    });
    stub.on("GET", "/v5/account/wallet-balance", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, ok(R"({"list":[{"coin":[{"coin":"SOL","walletBalance":"5"},{"coin":"EUR","walletBalance":"9"}]}]})")};
    });
    stub.on("GET", "/v5/execution/list", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::int64_t start = std::stoll(r.param("startTime").value_or("0"));
      const std::int64_t end = std::stoll(r.param("endTime").value_or("0"));
      {
        std::lock_guard guard(mutex);
        windows.emplace_back(start, end);
      }
      const bool holds = start <= JAN1 + 3000 && JAN1 + 3000 <= end && r.param("symbol") == "SOLEUR";
      if (!holds) return StubResponse{200, {}, ok(R"({"list":[],"nextPageCursor":""})")};
      if (r.param("cursor") == "page2")
        return StubResponse{200, {}, ok(R"({"list":[{"symbol":"SOLEUR","side":"Buy","execId":"e1","execPrice":"150",
          "execQty":"3","execValue":"450","execFee":"2","feeCurrency":"EUR","execTime":")" + std::to_string(JAN1 + 1000) +
                                        R"("}],"nextPageCursor":""})")};
      return StubResponse{200, {}, ok(R"({"list":[{"symbol":"SOLEUR","side":"Buy","execId":"e2","execPrice":"160",
          "execQty":"1","execValue":"160","execFee":"0.01","feeCurrency":"SOL","execTime":")" + std::to_string(JAN1 + 3000) +
                                      R"("}],"nextPageCursor":"page2"})")};
    });
    stub.on("GET", "/v5/asset/deposit/query-record", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::int64_t start = std::stoll(r.param("startTime").value_or("0"));
      if (start > JAN1) return StubResponse{200, {}, ok(R"({"rows":[],"nextPageCursor":""})")};
      return StubResponse{200, {}, ok(R"({"rows":[{"id":"d1","coin":"SOL","amount":"1.5","status":3,"successAt":")" +
                                      std::to_string(JAN1) + R"("}],"nextPageCursor":""})")};
    });
    stub.on("GET", "/v5/asset/withdraw/query-record", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, ok(R"({"rows":[],"nextPageCursor":""})")};
    });
  }

  // Bybit's refusal of a request whose key or signature is not right.
  std::optional<StubResponse> check(const StubRequest& r) {
    const std::string timestamp = r.header("X-BAPI-TIMESTAMP").value_or("");
    const std::string window = r.header("X-BAPI-RECV-WINDOW").value_or("");
    const std::string expected = exchanges::hex_lower(exchanges::hmac_sha256(
        secret, timestamp + r.header("X-BAPI-API-KEY").value_or("") + window + platform::form_encode(r.params)));
    {
      std::lock_guard guard(mutex);
      ++signed_requests;
    }
    if (r.header("X-BAPI-API-KEY") != key)
      return StubResponse{200, {}, R"({"retCode":10003,"retMsg":"API key is invalid.","result":{}})"};
    if (r.header("X-BAPI-SIGN") != expected || window != "5000")
      return StubResponse{200, {}, R"({"retCode":10004,"retMsg":"error sign!","result":{}})"};
    return std::nullopt;
  }

  std::string key = "bybit-key-1", secret = "bybit-secret-1";
  std::mutex mutex;
  int signed_requests = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
};

std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t amp = body.find('&', at);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    fields.emplace_back(platform::percent_decode(pair.substr(0, eq), true),
                        eq == std::string::npos ? "" : platform::percent_decode(pair.substr(eq + 1), true));
    at = amp + 1;
  }
  return fields;
}

std::optional<std::string> form_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

StubResponse kraken_answer(const std::string& result) {
  return StubResponse{200, {}, R"({"error":[],"result":)" + result + "}"};
}

// The Kraken spot REST stand-in: public assets and pairs; signed trade
// history (`trades` of them, newest first, 50 a page by offset, within start
// and end), deposits (two pages by cursor) and withdrawals (unpaged), each
// filtered by its start.
struct KrakenStandIn {
  explicit KrakenStandIn(HttpStub& stub) {
    stub.on("GET", "/0/public/Assets", [](const StubRequest&) {
      return kraken_answer(R"({"XXBT":{"aclass":"currency","altname":"XBT"},"ZEUR":{"aclass":"currency","altname":"EUR"},
        "SOL":{"aclass":"currency","altname":"SOL"}})");
    });
    stub.on("GET", "/0/public/AssetPairs", [](const StubRequest&) {
      return kraken_answer(R"({"XXBTZEUR":{"altname":"XBTEUR","wsname":"XBT/EUR","base":"XXBT","quote":"ZEUR"},
        "SOLEUR":{"altname":"SOLEUR","wsname":"SOL/EUR","base":"SOL","quote":"ZEUR"}})");
    });
    stub.on("POST", "/0/private/TradesHistory", [this](const StubRequest& r) {
      const auto fields = form_fields(r.body);
      if (auto refused = check(r, fields)) return *refused;
      const double start = std::stod(form_field(fields, "start").value_or("0"));
      const double end = std::stod(form_field(fields, "end").value_or("1e12"));
      const int offset = std::stoi(form_field(fields, "ofs").value_or("0"));
      {
        std::lock_guard guard(mutex);
        offsets.push_back(offset);
        starts.push_back(form_field(fields, "start").value_or(""));
      }
      std::vector<std::string> rows;  // newest first
      for (int i = trades - 1; i >= 0; --i) {
        const double time = JAN1 / 1000 + i + 0.25;
        if (time <= start || time > end) continue;
        const std::string id = (i < 10 ? "T0" : "T") + std::to_string(i);
        rows.push_back("\"" + id + "\":" +
                       (i == 0 ? R"({"pair":"XXBTZEUR","type":"buy","price":"40000.0","cost":"400.0","fee":"1.0","vol":"0.01","time":)"
                               : R"({"pair":"SOLEUR","type":"buy","price":"150.00","cost":"15.00","fee":"0.02","vol":"0.1","time":)") +
                       std::to_string(time) + "}");
      }
      std::string page;
      for (int at = offset; at < static_cast<int>(rows.size()) && at < offset + 50; ++at)
        page += (page.empty() ? "" : ",") + rows[static_cast<std::size_t>(at)];
      return kraken_answer(R"({"trades":{)" + page + R"(},"count":)" + std::to_string(rows.size()) + "}");
    });
    stub.on("POST", "/0/private/DepositStatus", [this](const StubRequest& r) {
      const auto fields = form_fields(r.body);
      if (auto refused = check(r, fields)) return *refused;
      if (std::stoll(form_field(fields, "start").value_or("0")) > JAN1 / 1000) return kraken_answer(R"({"deposit":[]})");
      if (form_field(fields, "cursor") == "true")
        return kraken_answer(R"({"deposit":[{"method":"Solana","aclass":"currency","asset":"SOL","refid":"D1",
          "amount":"2.0","fee":"0.0","time":)" + std::to_string(JAN1 / 1000 - 100) + R"(,"status":"Success"}],"next_cursor":"c2"})");
      if (form_field(fields, "cursor") == "c2")
        return kraken_answer(R"({"deposit":[{"method":"Solana","aclass":"currency","asset":"SOL","refid":"D2",
          "amount":"9.0","time":)" + std::to_string(JAN1 / 1000 - 50) + R"(,"status":"Failure"}],"next_cursor":""})");
      return StubResponse{200, {}, R"({"error":["EGeneral:Invalid arguments"]})"};
    });
    stub.on("POST", "/0/private/WithdrawStatus", [this](const StubRequest& r) {
      const auto fields = form_fields(r.body);
      if (auto refused = check(r, fields)) return *refused;
      if (std::stoll(form_field(fields, "start").value_or("0")) > JAN1 / 1000 + 100) return kraken_answer("[]");
      return kraken_answer(R"([{"method":"Solana","aclass":"currency","asset":"SOL","refid":"W1","amount":"0.5",
        "fee":"0.01","time":)" + std::to_string(JAN1 / 1000 + 100) + R"(,"status":"Success"}])");
    });
  }

  // Kraken's refusal of a request whose key, signature or nonce is not right
  // (or the answer a test forces).
  std::optional<StubResponse> check(const StubRequest& r, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::lock_guard guard(mutex);
    if (forced) return forced;
    const std::string nonce = form_field(fields, "nonce").value_or("");
    const std::string expected = exchanges::base64_encode(exchanges::hmac_sha512(
        secret, r.path + exchanges::sha256_bytes(nonce + r.body)));
    if (r.header("API-Key") != key) return StubResponse{200, {}, R"({"error":["EAPI:Invalid key"]})"};
    if (r.header("API-Sign") != expected || !r.body.starts_with("nonce="))
      return StubResponse{200, {}, R"({"error":["EAPI:Invalid signature"]})"};
    if (nonce.empty() || std::stoll(nonce) <= last_nonce) return StubResponse{200, {}, R"({"error":["EAPI:Invalid nonce"]})"};
    last_nonce = std::stoll(nonce);
    ++signed_requests;
    return std::nullopt;
  }

  std::string key = "kraken-key-1", secret = "kraken-secret-1";
  std::mutex mutex;
  std::optional<StubResponse> forced;
  int trades = 3;
  std::int64_t last_nonce = 0;
  int signed_requests = 0;
  std::vector<int> offsets;
  std::vector<std::string> starts;
};

// An Ed25519 key pair made for the test: the private key as PEM text, and
// the key itself to check signatures with.
struct Ed25519Pair {
  Ed25519Pair() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    private_pem.assign(data, static_cast<std::size_t>(size));
  }
  bool verifies(const std::string& message, const std::string& signature) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string private_pem;
};

// The Revolut X stand-in: signed pairs, balances and own trades of SOL-EUR
// (two pages by cursor in the window that holds them), each request checked
// against the key pair.
struct RevolutXStandIn {
  explicit RevolutXStandIn(HttpStub& stub) {
    stub.on("GET", "/api/1.0/configuration/pairs", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, R"({"SOL/EUR":{"base":"SOL","quote":"EUR","base_step":"0.0001","quote_step":"0.01",
        "min_order_size":"0.01","max_order_size":"1000","min_order_size_quote":"1","status":"active"},
        "BTC/USD":{"base":"BTC","quote":"USD","base_step":"0.0000001","quote_step":"0.01","min_order_size":"0.0000001",
        "max_order_size":"1000","min_order_size_quote":"0.01","status":"active"}})"};
    });
    stub.on("GET", "/api/1.0/balances", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, R"([{"currency":"SOL","available":"1","reserved":"0","total":"1"},
        {"currency":"EUR","available":"100","reserved":"0","total":"100"}])"};
    });
    stub.on("GET", "/api/1.0/trades/private/*", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::int64_t start = std::stoll(r.param("start_date").value_or("0"));
      const std::int64_t end = std::stoll(r.param("end_date").value_or("0"));
      {
        std::lock_guard guard(mutex);
        windows.emplace_back(start, end);
      }
      const std::string empty = R"({"data":[],"metadata":{"timestamp":1}})";
      if (r.path != "/api/1.0/trades/private/SOL-EUR" || !(start <= JAN1 + 1000 && JAN1 + 3000 <= end))
        return StubResponse{200, {}, empty};
      auto trade = [](const char* id, std::int64_t at, const char* side, const char* quantity, const char* price) {
        return std::string(R"({"tdt":)") + std::to_string(at) + R"(,"aid":"SOL","anm":"Solana","p":")" + price +
               R"(","pc":"EUR","pn":"MONE","q":")" + quantity + R"(","qc":"SOL","qn":"UNIT","ve":"REVX","pdt":)" +
               std::to_string(at) + R"(,"vp":"REVX","tid":")" + id + R"(","oid":"o-)" + id + R"(","s":")" + side +
               R"(","im":false})";
      };
      if (r.param("cursor") == "p2")
        return StubResponse{200, {}, R"({"data":[)" + trade("R3", JAN1 + 3000, "sell", "0.5", "120") +
                                         R"(],"metadata":{"timestamp":1}})"};
      return StubResponse{200, {}, R"({"data":[)" + trade("R2", JAN1 + 2000, "buy", "1", "110") + "," +
                                       trade("R1", JAN1 + 1000, "buy", "2", "100") +
                                       R"(],"metadata":{"timestamp":1,"next_cursor":"p2"}})"};
    });
  }

  std::optional<StubResponse> check(const StubRequest& r) {
    std::lock_guard guard(mutex);
    if (forced) return forced;
    const std::string timestamp = r.header("X-Revx-Timestamp").value_or("");
    const auto signature = exchanges::base64_decode(r.header("X-Revx-Signature").value_or(""));
    const std::string refusal = R"({"message":"Unauthorized","error_id":"7d85b5e7-d0f0-4696-b7b5-a300d0d03a5e","timestamp":1})";
    if (r.header("X-Revx-API-Key") != key || !signature ||
        !pair.verifies(timestamp + r.method + r.path + platform::form_encode(r.params), *signature))
      return StubResponse{401, {}, refusal};
    ++signed_requests;
    return std::nullopt;
  }

  Ed25519Pair pair;
  std::string key = "revx-key-1";
  std::mutex mutex;
  std::optional<StubResponse> forced;
  int signed_requests = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
};

// The Crypto.com Exchange v1 stand-in: public instruments; signed balance,
// own trades of SOL_EUR (`trades` of them, a second apart, newest first at
// most 100 before an exclusive end, times in nanoseconds), deposits and
// withdrawals by page.
struct CryptoComStandIn {
  explicit CryptoComStandIn(HttpStub& stub) {
    stub.on("GET", "/exchange/v1/public/get-instruments", [](const StubRequest&) {
      return answer("public/get-instruments", R"({"data":[
        {"symbol":"SOL_EUR","inst_type":"CCY_PAIR","display_name":"SOL/EUR","base_ccy":"SOL","quote_ccy":"EUR"},
        {"symbol":"SOLUSD-PERP","inst_type":"PERPETUAL_SWAP","display_name":"SOLUSD Perpetual","base_ccy":"SOL","quote_ccy":"USD"}]})");
    });
    stub.on("POST", "/exchange/v1/private/*", [this](const StubRequest& r) {
      const auto body = parse_json(r.body);
      if (!body || !body->is_object()) return StubResponse{400, {}, R"({"code":40001,"message":"BAD_REQUEST"})"};
      const JsonObject& request = body->as_object();
      const std::string method(request.at("method").as_string());
      if (auto refused = check(r, request, method)) return *refused;
      const JsonObject& params = request.at("params").as_object();
      if (method == "private/user-balance")
        return answer(method, R"({"data":[{"instrument_name":"USD","position_balances":[
          {"instrument_name":"SOL","quantity":"1"},{"instrument_name":"EUR","quantity":"100"}]}]})");
      if (method == "private/get-trades") return trade_page(params);
      if (method == "private/get-deposit-history") {
        const bool first = params.at("page") == 0 && params.at("page_size") == 200 &&
                           params.at("start_ts").as_int64() <= JAN1 - 100000;
        return answer(method, std::string(R"({"deposit_list":[)") + (first ? R"({"currency":"SOL","fee":0.0,
          "create_time":)" + std::to_string(JAN1 - 100000) + R"(,"id":"D1","update_time":)" + std::to_string(JAN1 - 90000) +
          R"(,"amount":2,"address":"x","status":"1"})" : "") + "]}");
      }
      if (method == "private/get-withdrawal-history")
        return answer(method, R"({"withdrawal_list":[{"currency":"SOL","fee":0.01,"create_time":)" +
                                  std::to_string(JAN1 + 200000) + R"(,"id":"W1","amount":0.5,"address":"y","status":"1",
                                  "txid":"","network_id":null}]})");
      return StubResponse{400, {}, R"({"code":40001,"message":"BAD_REQUEST"})"};
    });
  }

  static StubResponse answer(const std::string& method, const std::string& result) {
    return StubResponse{200, {}, R"({"id":1,"method":")" + method + R"(","code":0,"result":)" + result + "}"};
  }

  StubResponse trade_page(const JsonObject& params) {
    const std::int64_t start = std::stoll(std::string(params.at("start_time").as_string()));
    const std::int64_t end = std::stoll(std::string(params.at("end_time").as_string()));
    {
      std::lock_guard guard(mutex);
      trade_calls.emplace_back(start, end);
    }
    std::string rows;
    int listed = 0;
    for (int i = trades - 1; i >= 0 && listed < 100; --i) {
      const std::int64_t at = JAN1 + 1000LL * (i + 1);
      if (at * 1'000'000 < start || at * 1'000'000 >= end || params.at("instrument_name") != "SOL_EUR") continue;
      ++listed;
      rows += std::string(rows.empty() ? "" : ",") + R"({"account_id":"a","event_date":"2025-01-01","journal_type":"TRADING",
        "traded_quantity":"1","traded_price":"100","fees":")" + (i == 1 ? "-0.001" : "-0.1") +
              R"(","order_id":"o","trade_id":"C)" + std::to_string(1000 + i) + R"(","side":"BUY","instrument_name":"SOL_EUR",
        "fee_instrument_name":")" + (i == 1 ? "SOL" : "EUR") + R"(","create_time":)" + std::to_string(at) +
              R"(,"create_time_ns":")" + std::to_string(at * 1'000'000) + R"("})";
    }
    return answer("private/get-trades", R"({"data":[)" + rows + "]}");
  }

  // Crypto.com's refusal of a request whose key or signature is not right.
  std::optional<StubResponse> check(const StubRequest& r, const JsonObject& request, const std::string& method) {
    std::lock_guard guard(mutex);
    if (forced) return forced;
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& member : request.at("params").as_object())
      sorted.emplace_back(std::string(member.key()), member.value().is_string() ? std::string(member.value().as_string())
                                                                                 : write_json(member.value(), {}));
    std::sort(sorted.begin(), sorted.end());
    std::string param_string;
    for (const auto& [key, value] : sorted) param_string += key + value;
    const std::string expected = exchanges::hex_lower(exchanges::hmac_sha256(
        secret, method + write_json(request.at("id"), {}) + std::string(request.at("api_key").as_string()) + param_string +
                    write_json(request.at("nonce"), {})));
    const std::string refusal = R"({"id":1,"method":")" + method + R"(","code":40101,"message":"UNAUTHORIZED"})";
    if (r.path != "/exchange/v1/" + method || request.at("api_key").as_string() != key ||
        request.at("sig").as_string() != expected)
      return StubResponse{401, {}, refusal};
    return std::nullopt;
  }

  std::string key = "cdc-key-1", secret = "cdc-secret-1";
  std::mutex mutex;
  std::optional<StubResponse> forced;
  int trades = 3;
  std::vector<std::pair<std::int64_t, std::int64_t>> trade_calls;  // start and end, nanoseconds
};

// The keys of a preview's events, in order.
std::vector<std::string> event_keys(const JsonObject& preview) {
  std::vector<std::string> keys;
  for (const Json& event : preview.at("events").as_array()) keys.emplace_back(event.at("key").as_string());
  return keys;
}

// The OKX (EEA) v5 stand-in: instruments, balance, own fills of SOL-EUR
// (`fills` of them, a second apart, newest first 100 a page, older pages by
// bill id) and deposits and withdrawals newer than `before`, each request's
// OK-ACCESS headers checked.
struct OkxStandIn {
  explicit OkxStandIn(HttpStub& stub) {
    stub.on("GET", "/api/v5/public/instruments", [](const StubRequest& r) {
      if (r.param("instType") != "SPOT") return data("[]");
      return data(R"([{"instType":"SPOT","instId":"SOL-EUR","baseCcy":"SOL","quoteCcy":"EUR","state":"live"}])");
    });
    stub.on("GET", "/api/v5/account/balance", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return data(R"([{"totalEq":"1","details":[{"ccy":"SOL","eq":"1","cashBal":"1"},{"ccy":"EUR","eq":"100"}]}])");
    });
    stub.on("GET", "/api/v5/trade/fills-history", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::int64_t begin = std::stoll(r.param("begin").value_or("0"));
      const std::int64_t end = std::stoll(r.param("end").value_or("0"));
      const std::int64_t after = std::stoll(r.param("after").value_or("999999"));
      {
        std::lock_guard guard(mutex);
        afters.push_back(r.param("after").value_or(""));
      }
      std::string rows;
      int listed = 0;
      for (int i = fills - 1; i >= 0 && listed < 100; --i) {
        const std::int64_t at = JAN1 + 1000LL * (i + 1);
        if (at < begin || at > end || 1000 + i >= after || r.param("instId") != "SOL-EUR") continue;
        ++listed;
        const bool sale = fills == 3 && i == 2;
        rows += std::string(rows.empty() ? "" : ",") + R"({"instType":"SPOT","instId":"SOL-EUR","tradeId":"t)" +
                std::to_string(i) + R"(","ordId":"o","billId":")" + std::to_string(1000 + i) + R"(","side":")" +
                (sale ? "sell" : "buy") + R"(","fillSz":")" + (sale ? "0.5" : "1") + R"(","fillPx":")" +
                (sale ? "110" : "100") + R"(","fee":")" + (sale ? "0.05" : i == 1 ? "-0.001" : "-0.1") +
                R"(","feeCcy":")" + (i == 1 ? "SOL" : "EUR") + R"(","fillTime":")" + std::to_string(at) + R"(","ts":")" +
                std::to_string(at + 1) + R"("})";
      }
      return data("[" + rows + "]");
    });
    stub.on("GET", "/api/v5/asset/deposit-history", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      if (std::stoll(r.param("before").value_or("0")) >= JAN1 - 100000) return data("[]");
      return data(R"([{"ccy":"SOL","chain":"SOL-Solana","amt":"2","depId":"D1","state":"2","ts":")" +
                  std::to_string(JAN1 - 100000) + R"(","txId":"x"}])");
    });
    stub.on("GET", "/api/v5/asset/withdrawal-history", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      if (std::stoll(r.param("before").value_or("0")) >= JAN1 + 100000) return data("[]");
      return data(R"([{"ccy":"SOL","chain":"SOL-Solana","amt":"0.5","fee":"0.01","feeCcy":"SOL","wdId":"W1","state":"2",)"
                  R"("ts":")" + std::to_string(JAN1 + 100000) + R"("}])");
    });
  }

  static StubResponse data(const std::string& rows) { return StubResponse{200, {}, R"({"code":"0","msg":"","data":)" + rows + "}"}; }

  std::optional<StubResponse> check(const StubRequest& r) {
    std::lock_guard guard(mutex);
    if (forced) return forced;
    const std::string timestamp = r.header("OK-ACCESS-TIMESTAMP").value_or("");
    const std::string query = platform::form_encode(r.params);
    const std::string expected = exchanges::base64_encode(
        exchanges::hmac_sha256(secret, timestamp + r.method + r.path + (query.empty() ? "" : "?" + query)));
    if (r.header("OK-ACCESS-KEY") != key || r.header("OK-ACCESS-SIGN") != expected)
      return StubResponse{401, {}, R"({"code":"50113","msg":"Invalid Sign","data":[]})"};
    if (r.header("OK-ACCESS-PASSPHRASE") != passphrase)
      return StubResponse{401, {}, R"({"code":"50105","msg":"Your OK-ACCESS-PASSPHRASE is incorrect.","data":[]})"};
    return std::nullopt;
  }

  std::string key = "okx-key-1", secret = "okx-secret-1", passphrase = "okx-pass-1";
  std::mutex mutex;
  std::optional<StubResponse> forced;
  int fills = 3;
  std::vector<std::string> afters;
};

// A P-256 key pair made for the test: the private key as the SEC 1 PEM
// block ("EC PRIVATE KEY") the Developer Platform hands out, and the key
// itself to check ES256 signatures (r and s, 32 bytes each) with.
struct EcPair {
  EcPair() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    private_pem.assign(data, static_cast<std::size_t>(size));
  }
  bool verifies(const std::string& message, const std::string& raw) const {
    if (raw.size() != 64) return false;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool ok = length > 0 && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(length),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    OPENSSL_free(der);
    return ok;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string private_pem;
};

std::optional<std::string> base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4) text.push_back('=');
  return exchanges::base64_decode(text);
}

// The Coinbase Advanced Trade stand-in: own fills over all markets, newest
// first, two pages by cursor, filtered by their start; every request's
// bearer token checked as the Developer Platform does (ES256 signature by the
// key pair, key name, issuer, the request's method, host and path, a
// two-minute life that holds now, a nonce never seen before).
struct CoinbaseStandIn {
  // `clock`: the one the program signs on, which the token's life must hold.
  CoinbaseStandIn(HttpStub& stub, const platform::Clock& clock) : clock(clock) {
    stub.on("GET", "/api/v3/brokerage/orders/historical/fills", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::string start = r.param("start_sequence_timestamp").value_or("");
      {
        std::lock_guard guard(mutex);
        starts.push_back(start);
      }
      const std::int64_t from = start.empty() ? 0 : *exchanges::millis_from_iso(start);
      auto fill = [&](const char* id, std::int64_t at, const char* product, const char* side, const char* size,
                      const char* price, const char* commission) -> std::string {
        if (at < from) return "";
        return std::string(R"({"entry_id":"x-)") + id + R"(","trade_id":")" + id + R"(","order_id":"o","trade_time":")" +
               exchanges::iso_from_millis(at) + R"(","trade_type":"FILL","price":")" + price + R"(","size":")" + size +
               R"(","commission":")" + commission + R"(","product_id":")" + product + R"(","sequence_timestamp":")" +
               exchanges::iso_from_millis(at) + R"(","liquidity_indicator":"TAKER","size_in_quote":false,"user_id":"u",)"
               R"("side":")" + side + R"(","retail_portfolio_id":"p"})";
      };
      auto page = [](std::vector<std::string> rows, const std::string& cursor) {
        std::string list;
        for (const auto& row : rows)
          if (!row.empty()) list += (list.empty() ? "" : ",") + row;
        return StubResponse{200, {}, R"({"fills":[)" + list + R"(],"cursor":")" + cursor + R"("})"};
      };
      {
        std::lock_guard guard(mutex);
        if (fills_answer) return *fills_answer;
      }
      if (r.param("cursor") == "c2") return page({fill("t1", JAN1 + 1000, "SOL-EUR", "BUY", "3", "150", "2")}, "");
      return page({fill("t2", JAN1 + 3000, "SOL-EUR", "SELL", "1", "160", "0.5"),
                   fill("t3", JAN1 + 2000, "ETH-EUR", "BUY", "0.5", "3000", "1.5")},
                  "c2");
    });
    // v2: a coin account and a fiat one; the coin account's transactions
    // newest first, two pages by starting_after.
    stub.on("GET", "/v2/accounts", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, R"({"pagination":{"limit":100,"order":"desc","next_uri":null},"data":[
        {"id":"a-sol","name":"SOL Wallet","primary":false,"type":"wallet","currency":{"code":"SOL","name":"Solana"},
         "balance":{"amount":"3.5","currency":"SOL"}},
        {"id":"a-eur","name":"EUR Wallet","primary":false,"type":"fiat","currency":{"code":"EUR","name":"Euro"},
         "balance":{"amount":"10","currency":"EUR"}}]})"};
    });
    stub.on("GET", "/v2/accounts/*", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      {
        std::lock_guard guard(mutex);
        transaction_pages.push_back(r.path + "?" + r.param("starting_after").value_or(""));
      }
      auto row = [](const char* id, const char* type, const char* amount, std::int64_t at) {
        return std::string(R"({"id":")") + id + R"(","type":")" + type + R"(","status":"completed","amount":{"amount":")" +
               amount + R"(","currency":"SOL"},"native_amount":{"amount":"1","currency":"EUR"},"created_at":")" +
               exchanges::iso_from_millis(at) + R"(","resource":"transaction"})";
      };
      if (r.path == "/v2/accounts/a-eur/transactions")
        return StubResponse{200, {}, R"({"pagination":{"next_uri":null},"data":[{"id":"f1","type":"fiat_deposit",
          "status":"completed","amount":{"amount":"10","currency":"EUR"},"created_at":"2025-01-01T00:00:00Z"}]})"};
      if (r.param("starting_after") == "b1")
        return StubResponse{200, {}, R"({"pagination":{"next_uri":null},"data":[)" + row("d1", "receive", "2", JAN1 + 500) +
                                         "," + row("x1", "advanced_trade_fill", "3", JAN1 + 400) + "]}"};
      return StubResponse{200, {}, R"({"pagination":{"next_uri":"/v2/accounts/a-sol/transactions?limit=100&starting_after=b1"},)"
                                   R"("data":[)" + row("w1", "send", "-0.5", JAN1 + 5000) + "," +
                                   row("b1", "buy", "1", JAN1 + 4000) + "]}"};
    });
  }

  std::optional<StubResponse> check(const StubRequest& r) {
    std::lock_guard guard(mutex);
    if (forced) return forced;
    const StubResponse refusal{401, {}, R"({"error":"UNAUTHENTICATED","message":"Unauthorized"})"};
    const std::string bearer = r.header("Authorization").value_or("");
    if (!bearer.starts_with("Bearer ")) return refusal;
    const std::string token = bearer.substr(7);
    const auto first = token.find('.'), second = token.rfind('.');
    if (first == std::string::npos || first == second) return refusal;
    const auto header = base64url_decode(token.substr(0, first));
    const auto claims = base64url_decode(token.substr(first + 1, second - first - 1));
    const auto signature = base64url_decode(token.substr(second + 1));
    if (!header || !claims || !signature || !pair.verifies(token.substr(0, second), *signature)) return refusal;
    const auto h = parse_json(*header), c = parse_json(*claims);
    if (!h || !c || !h->is_object() || !c->is_object()) return refusal;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    const JsonObject& hd = h->as_object();
    const JsonObject& cl = c->as_object();
    auto text = [](const JsonObject& object, const char* key) {
      const Json* value = object.if_contains(key);
      return value && value->is_string() ? std::string(value->as_string()) : std::string();
    };
    const std::string nonce = text(hd, "nonce");
    if (text(hd, "alg") != "ES256" || text(hd, "kid") != key_name || nonce.empty() || !nonces.insert(nonce).second)
      return refusal;
    if (text(cl, "iss") != "cdp" || text(cl, "sub") != key_name || text(cl, "uri") != r.method + " api.coinbase.com" + r.path ||
        !cl.contains("nbf") || !cl.contains("exp") || !cl.at("nbf").is_int64() || !cl.at("exp").is_int64() ||
        cl.at("nbf").as_int64() > now ||
        cl.at("exp").as_int64() < now || cl.at("exp").as_int64() - cl.at("nbf").as_int64() != 120)
      return refusal;
    ++signed_requests;
    return std::nullopt;
  }

  const platform::Clock& clock;
  EcPair pair;
  std::string key_name = "organizations/org-1/apiKeys/key-1";
  std::mutex mutex;
  std::optional<StubResponse> forced, fills_answer;
  std::vector<std::string> transaction_pages;
  std::set<std::string> nonces;
  int signed_requests = 0;
  std::vector<std::string> starts;
};

// A JSON string literal of the text.
std::string json_text(const std::string& text) { return write_json(Json(text), {}); }

class ExchangeRoutesTest : public SandboxTest {
 protected:
  ExchangeRoutesTest() {
    platform::CurlHttpTransportOptions options;
    options.ca_file = TestCertificateAuthority::shared().ca_file();
    for (const auto& host : EXCHANGE_HOSTS) options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(stub.port()));
    options.on_socket = [](const std::string& address) { return address.starts_with("127.0.0.1:"); };
    client = std::make_unique<platform::CurlHttpTransport>(options);
    app::update_settings({.features = JsonObject{{"connectors", true}, {"crypto", true}},
                          .connector_switches = JsonObject{{"bybit_eu", true}, {"kraken", true}, {"revolut_x", true}, {"cryptocom", true}, {"okx_eea", true},
                                                              {"coinbase", true}}}, env());
  }

  ApiReply save(const std::string& id, const std::string& secrets) {
    return api.send("POST", "/api/connectors/" + id + "/credentials", R"({"secrets":)" + secrets + "}");
  }
  ApiReply fetch(const std::string& id) { return api.send("POST", "/api/connectors/" + id + "/fetch"); }
  // Confirms the preview's stage with the entered costs.
  ApiReply confirm(const std::string& id, const JsonObject& preview, const std::string& costs = "{}") {
    return api.send("POST", "/api/connectors/" + id + "/confirm",
                    R"({"stage_id":")" + std::string(preview.at("stage_id").as_string()) + R"(","costs":)" + costs + "}");
  }

  // A fetch after the confirmation stages nothing, and the first window it
  // asks for starts at the cursor.
  void expect_next_fetch_from(const std::string& id, std::mutex& mutex,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& windows, std::int64_t since) {
    std::size_t asked_before = 0;
    {
      std::lock_guard guard(mutex);
      asked_before = windows.size();
    }
    auto again = fetch(id);
    ASSERT_EQ(again.status, 200) << again.text;
    EXPECT_TRUE(again.body.at("preview").at("events").as_array().empty());
    std::lock_guard guard(mutex);
    ASSERT_GT(windows.size(), asked_before);
    EXPECT_EQ(windows[asked_before].first, since);
  }

  struct RefusalCase {
    std::string secrets;                 // saved before the fetch
    std::optional<StubResponse> answer;  // what the stand-in answers instead (none: its own checks)
    std::string type;                    // the kind the 502 names
  };
  // Each case's fetch is refused with 502 naming the kind, and the answer
  // holds none of the saved secrets.
  void expect_refusals(const std::string& id, std::mutex& mutex, std::optional<StubResponse>& forced,
                       const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
      {
        std::lock_guard guard(mutex);
        forced = c.answer;
      }
      ASSERT_EQ(save(id, c.secrets).status, 200) << c.secrets;
      auto refused = fetch(id);
      EXPECT_EQ(refused.status, 502) << c.type;
      EXPECT_EQ(refused.body.at("detail").as_string(), "The exchange refused or failed the request (" + c.type + ").");
      const Json saved = *parse_json(c.secrets);
      for (const auto& member : saved.as_object()) {
        if (member.key() != "api_key") {
          EXPECT_EQ(refused.text.find(std::string(member.value().as_string())), std::string::npos);
        }
      }
    }
    std::lock_guard guard(mutex);
    forced.reset();
  }

  platform::ManualClock manual{platform::SysTime{std::chrono::milliseconds(JAN1 + 10LL * 86400000)}};
  MemoryKeystore keys;
  HttpStub stub{TestCertificateAuthority::shared().issue("exchanges", EXCHANGE_HOSTS)};
  BybitStandIn bybit{stub};
  KrakenStandIn kraken{stub};
  RevolutXStandIn revolut{stub};
  CryptoComStandIn cryptocom{stub};
  OkxStandIn okx{stub};
  CoinbaseStandIn coinbase{stub, manual};
  std::unique_ptr<platform::CurlHttpTransport> client;
  // The built-in library over the stand-ins' client.
  exchanges::ExchangeClientLoader loader = [this] { return exchanges::builtin_exchange_library(*client); };
  service::WiringPtr wiring = [this] {
    auto made = wiring_with_keystore(env(), keys.factory());
    made->exchange_client_loader = loader;
    made->env.clock = &manual;
    return made;
  }();
  ApiService api{wiring};
};

TEST_F(ExchangeRoutesTest, BybitFetchesPreviewsAndConfirmsAndTheNextFetchStartsAtTheCursor) {
  connectors::CursorStore("bybit_eu", env()).write(JsonObject{{"cursor", JsonObject{{"since", JAN1 - 86400000}}}});
  ASSERT_EQ(save("bybit_eu", R"({"api_key":" bybit-key-1 ","api_secret":"bybit-secret-1"})").status, 200);
  auto fetched = fetch("bybit_eu");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  const std::vector<std::string> keys_seen = event_keys(preview);
  EXPECT_EQ(keys_seen, (std::vector<std::string>{"bybit_eu:deposit:d1", "bybit_eu:trade:e1", "bybit_eu:trade:e2",
                                                 "bybit_eu:trade:e2:fee"}));
  EXPECT_EQ(preview.at("events").at(1).at("fees"), "2");
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 3001));
  {
    std::lock_guard guard(bybit.mutex);
    EXPECT_GT(bybit.signed_requests, 0);
    for (const auto& [start, end] : bybit.windows) EXPECT_LE(end - start, 7LL * 86400000);
    EXPECT_EQ(bybit.windows.front().first, JAN1 - 86400000);
  }

  auto confirmed = confirm("bybit_eu", preview, R"({"bybit_eu:deposit:d1":"150"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 4);
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "5.49");
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("cursor").at("since"), Json(JAN1 + 3001));

  auto listing = api.send("GET", "/api/connectors");
  ASSERT_EQ(listing.status, 200);
  std::vector<std::string> exchange_ids;
  for (const Json& row : listing.body.at("connectors").as_array())
    if (row.at("kind") == "crypto_exchange") exchange_ids.emplace_back(row.at("id").as_string());
  EXPECT_EQ(exchange_ids,
            (std::vector<std::string>{"bybit_eu", "coinbase", "cryptocom", "kraken", "okx_eea", "revolut_x"}));
  EXPECT_EQ(listing.body.at("connectors").as_array().back().at("id"), "revolut_x");
  bool found = false;
  for (const Json& row : listing.body.at("connectors").as_array()) {
    if (row.at("id") != "bybit_eu") continue;
    found = true;
    EXPECT_EQ(row.at("kind"), "crypto_exchange");
    EXPECT_EQ(row.at("enabled"), true);
    EXPECT_EQ(row.at("credentials").at("api_secret"), true);
    EXPECT_EQ(row.at("last_fetch").at("rows"), 4);
    EXPECT_TRUE(row.as_object().contains("last_confirmed_at"));
    EXPECT_FALSE(row.as_object().contains("sign_in"));
  }
  EXPECT_TRUE(found);

  expect_next_fetch_from("bybit_eu", bybit.mutex, bybit.windows, JAN1 + 3001);
}

// The fetch's stage is written once, through the import entry, naming its
// origin in the file and not in the answer; a stage naming an origin the
// program lacks is refused; a stage file written before stages named their
// origin is confirmed through the one confirmation just the same, and the
// cursor moves.
TEST_F(ExchangeRoutesTest, AFetchIsStagedNamingItsOriginAndAStageWithoutOneStillConfirms) {
  connectors::CursorStore("bybit_eu", env()).write(JsonObject{{"cursor", JsonObject{{"since", JAN1 - 86400000}}}});
  ASSERT_EQ(save("bybit_eu", R"({"api_key":"bybit-key-1","api_secret":"bybit-secret-1"})").status, 200);
  auto fetched = fetch("bybit_eu");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  EXPECT_FALSE(preview.contains("origin"));
  const std::filesystem::path path =
      exchanges::stage_path(std::string(preview.at("stage_id").as_string()), env());
  const std::vector<std::string> staged = testing::list_dir(path.parent_path());
  EXPECT_EQ(std::count_if(staged.begin(), staged.end(), [](const std::string& name) { return name.ends_with(".json"); }), 1);
  JsonObject stored = parse_json(testing::read_file(path))->as_object();
  EXPECT_EQ(stored.at("origin"), "exchange");
  stored.erase("origin");
  EXPECT_EQ(Json(stored), Json(preview));

  // A stage naming an origin the program does not have is refused as one not
  // found, and nothing changes.
  const Json cursor_before = connectors::CursorStore("bybit_eu", env()).read().at("cursor");
  JsonObject elsewhere = stored;
  elsewhere["origin"] = "elsewhere";
  storage::atomic_write_json(path, elsewhere, env());
  const std::string written = testing::read_file(path);
  auto refused = confirm("bybit_eu", preview, R"({"bybit_eu:deposit:d1":"150"})");
  EXPECT_EQ(refused.status, 422) << refused.text;
  EXPECT_EQ(field_message(refused, "stage_id"), "Crypto import preview was not found.");
  EXPECT_EQ(testing::read_file(path), written);
  EXPECT_FALSE(crypto::raw_state("SOL", env()).has_value()) << "nothing placed";
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("cursor"), cursor_before);

  // A stage as it was written before: no origin, under an id of its own
  // (the 32 hex digits of a version-4 UUID).
  const std::string older_id = "0123456789ab4def8123456789abcdef";
  stored["stage_id"] = older_id;
  std::filesystem::remove(path);
  storage::atomic_write_json(path.parent_path() / (older_id + ".json"), stored, env());
  JsonObject older = preview;
  older["stage_id"] = older_id;
  auto confirmed = confirm("bybit_eu", older, R"({"bybit_eu:deposit:d1":"150"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body, Json(JsonObject{{"applied", 4}, {"skipped", 0}, {"needs_input", JsonArray{}}}));
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "5.49");
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("cursor").at("since"), Json(JAN1 + 3001));
}

// An origin of the name an exchange fetch's stages give, placing through
// the program's exchange origin and counting what it is asked.
class CountingExchangeOrigin : public imports::ImportOrigin {
 public:
  std::string_view name() const override { return exchanges::IMPORT_ORIGIN_NAME; }
  std::optional<imports::Placement> place(const Json& stage, const imports::ConfirmRequest& request,
                                          const platform::Env& env) const override {
    ++placed;
    return exchanges::exchange_import_origin().place(stage, request, env);
  }
  void after_placed(const Json& stage, const imports::ConfirmRequest& request,
                    const platform::Env& env) const override {
    ++advanced;
    exchanges::exchange_import_origin().after_placed(stage, request, env);
  }
  mutable int placed = 0;
  mutable int advanced = 0;
};

// The confirmation finds the stage's origin by its name in the wiring's
// table, read at call time.
TEST_F(ExchangeRoutesTest, TheConfirmationFindsTheStagesOriginByNameInTheWiringsTable) {
  connectors::CursorStore("bybit_eu", env()).write(JsonObject{{"cursor", JsonObject{{"since", JAN1 - 86400000}}}});
  ASSERT_EQ(save("bybit_eu", R"({"api_key":"bybit-key-1","api_secret":"bybit-secret-1"})").status, 200);
  auto fetched = fetch("bybit_eu");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const auto counting = std::make_shared<const CountingExchangeOrigin>();
  wiring->import_origins = {counting};
  auto waiting = confirm("bybit_eu", fetched.body.at("preview").as_object());
  ASSERT_EQ(waiting.status, 200) << waiting.text;
  EXPECT_EQ(waiting.body.at("needs_input"), Json(JsonArray{Json("bybit_eu:deposit:d1")}));
  EXPECT_EQ(std::pair(counting->placed, counting->advanced), std::pair(1, 0)) << "a cost still asked for";
  auto confirmed = confirm("bybit_eu", fetched.body.at("preview").as_object(), R"({"bybit_eu:deposit:d1":"150"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(std::pair(counting->placed, counting->advanced), std::pair(2, 1));
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "5.49");
}

TEST_F(ExchangeRoutesTest, RefusalsOfTheExchangeAndOfTheRoutes) {
  ASSERT_EQ(save("bybit_eu", R"({"api_key":"bybit-key-1","api_secret":"wrong-secret"})").status, 200);
  auto refused = fetch("bybit_eu");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.at("detail"), "The exchange refused or failed the request (AuthenticationError).");
  EXPECT_EQ(refused.text.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("last_fetch").at("status"), "failed");

  auto missing = fetch("revolut_x");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body.at("detail"), "Revolut X needs api_key, private_key in Settings → Connectors first.");
  auto bad_key = save("revolut_x", R"({"api_key":"k","private_key":"not a key"})");
  EXPECT_EQ(bad_key.status, 422);
  EXPECT_EQ(field_message(bad_key, "private_key"), "Paste the whole private key, including its BEGIN and END lines.");
  auto key_saved = save("revolut_x", R"({"api_key":"k","private_key":"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----"})");
  ASSERT_EQ(key_saved.status, 200) << key_saved.text;
  EXPECT_EQ(keys.connectors().snapshot().at("connector:revolut_x:private_key"), "PRIVATE KEY:MC4CAQAwBQYDK2VwBCIEIA==");
  auto not_a_key = fetch("revolut_x");
  EXPECT_EQ(not_a_key.status, 502);
  EXPECT_EQ(not_a_key.body.at("detail"), "The exchange refused or failed the request (AuthenticationError).");
  auto bad_secret = save("coinbase", R"({"api_key":"k","api_secret":"-----BEGIN EC PRIVATE KEY-----\nnot base64!\n-----END EC PRIVATE KEY-----"})");
  EXPECT_EQ(bad_secret.status, 422);
  EXPECT_EQ(field_message(bad_secret, "api_secret"), "The private key is not valid PEM.");

  EXPECT_EQ(field_message(save("bybit_eu", R"({"foo":"x"})"), "secrets"), "This connector takes only: api_key, api_secret.");
  auto alpaca = api.send("POST", "/api/connectors/alpaca/confirm", R"({"stage_id":"abc"})");
  EXPECT_EQ(alpaca.status, 404);
  EXPECT_EQ(alpaca.body.at("error").at("feature"), "connectors.alpaca");
  auto bad_stage = api.send("POST", "/api/connectors/bybit_eu/confirm", R"({"stage_id":"abc"})");
  EXPECT_EQ(bad_stage.status, 422);
  EXPECT_EQ(field_message(bad_stage, "stage_id"), "Crypto import preview was not found.");
  EXPECT_EQ(api.send("POST", "/api/connectors/bybit_eu/set-aside", R"({"stage_id":"a","row_number":1,"reason":"x"})").status,
            404);

  app::update_settings({.features = JsonObject{{"crypto", false}}}, env());
  EXPECT_EQ(fetch("bybit_eu").status, 404);
  EXPECT_EQ(save("bybit_eu", R"({"api_key":"x"})").status, 404);
  auto removed = api.send("DELETE", "/api/connectors/bybit_eu/credentials", "", {{"X-Confirm-Record", " bybit_eu "}});
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(removed.body.at("configured"), false);
}

TEST_F(ExchangeRoutesTest, KrakenFetchesPreviewsAndConfirmsAndTheNextFetchStartsAtTheCursor) {
  const std::string secret = exchanges::base64_encode(kraken.secret);
  ASSERT_EQ(save("kraken", R"({"api_key":"kraken-key-1","api_secret":")" + secret + R"("})").status, 200);
  auto fetched = fetch("kraken");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  const std::vector<std::string> keys_seen = event_keys(preview);
  EXPECT_EQ(keys_seen, (std::vector<std::string>{"kraken:deposit:D1", "kraken:trade:T00", "kraken:trade:T01",
                                                 "kraken:trade:T02", "kraken:withdrawal:W1", "kraken:withdrawal:W1:fee"}));
  const auto& events = preview.at("events").as_array();
  EXPECT_EQ(events.at(1).at("symbol"), "BTC");  // XXBT of XXBTZEUR
  EXPECT_EQ(events.at(1).at("price"), "40000");
  EXPECT_EQ(events.at(1).at("fees"), "1");
  EXPECT_EQ(events.at(2).at("symbol"), "SOL");
  EXPECT_EQ(events.at(2).at("fees"), "0.02");
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 100001));

  auto confirmed = confirm("kraken", preview, R"({"kraken:deposit:D1":"200"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 6);
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "1.69");
  EXPECT_EQ(crypto::status("BTC", env()).json().at("quantity"), "0.01");

  auto again = fetch("kraken");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(again.body.at("preview").at("events").as_array().empty());
  std::lock_guard guard(kraken.mutex);
  EXPECT_EQ(kraken.starts.back(), std::to_string(JAN1 / 1000 + 99));
}

TEST_F(ExchangeRoutesTest, KrakenReadsTheOldestTradesFromTheFarEndOfItsNewestFirstListing) {
  {
    std::lock_guard guard(kraken.mutex);
    kraken.trades = 55;
  }
  ASSERT_EQ(save("kraken", R"({"api_key":"kraken-key-1","api_secret":")" + exchanges::base64_encode(kraken.secret) +
                               R"("})").status, 200);
  auto fetched = fetch("kraken");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const auto& events = fetched.body.at("preview").at("events").as_array();
  ASSERT_EQ(events.size(), 58u);  // a deposit, 55 trades, a withdrawal and its fee
  EXPECT_EQ(events.at(1).at("key"), "kraken:trade:T00");
  EXPECT_EQ(events.at(55).at("key"), "kraken:trade:T54");
  std::lock_guard guard(kraken.mutex);
  EXPECT_EQ(kraken.offsets, (std::vector<int>{0, 50}));  // the newest page, then the far end
}

TEST_F(ExchangeRoutesTest, KrakenALongHistoryComesInWholeOverSuccessiveFetches) {
  ASSERT_EQ(save("kraken", R"({"api_key":"kraken-key-1","api_secret":")" + exchanges::base64_encode(kraken.secret) +
                               R"("})").status, 200);
  auto trade_keys = [](const JsonObject& stage) {
    std::vector<std::string> keys;
    for (const Json& event : stage.at("events").as_array()) {
      const std::string key(event.at("key").as_string());
      if (key.starts_with("kraken:trade:")) keys.push_back(key);
    }
    return keys;
  };
  // 300 trades, newest first by offset: the oldest are read from the far end
  // a hundred at a time, and the newest page is taken only where the two
  // parts meet, so no trade between them is passed over.
  {
    std::lock_guard guard(kraken.mutex);
    kraken.trades = 300;
  }
  auto fetched = fetch("kraken");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const std::vector<std::string> read = trade_keys(fetched.body.at("preview").as_object());
  EXPECT_EQ(read.size(), 300u);
  EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), 300u);

  // 250 trades where ten are asked a request and ten requests make a fetch:
  // one fetch reads at most 100, stops there, stages what it read and says
  // more remains; the next goes on just after it. Every trade is staged
  // once, none skipped.
  {
    std::lock_guard guard(kraken.mutex);
    kraken.trades = 250;
  }
  auto store = keys.store();
  std::map<std::string, int> staged;
  int fetches = 0;
  for (; fetches < 5; ++fetches) {
    const JsonObject stage =
        exchanges::fetch_crypto_preview("kraken", *store, loader, manual, 10, 10, wiring->env);
    for (const auto& key : trade_keys(stage)) ++staged[key];
    // As a confirmation that leaves nothing open stores it.
    connectors::CursorStore("kraken", env()).write(JsonObject{{"cursor", stage.at("next_cursor")}});
    bool more = false;
    for (const Json& notice : stage.at("notices").as_array())
      more = more || std::string(notice.as_string()).starts_with("Kraken lists more trades than one fetch reads.");
    if (!more) break;
  }
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(staged.size(), 250u);
  for (const auto& [key, times] : staged) EXPECT_EQ(times, 1) << key;
}

TEST_F(ExchangeRoutesTest, KrakenRefusalsNameTheirKindAndNeverTheSecret) {
  const std::string good = R"({"api_key":"kraken-key-1","api_secret":")" + exchanges::base64_encode(kraken.secret) + R"("})";
  expect_refusals("kraken", kraken.mutex, kraken.forced,
                  {{R"({"api_key":"kraken-key-1","api_secret":")" + exchanges::base64_encode("another-secret") + R"("})",
                    std::nullopt, "AuthenticationError"},
                   {R"({"api_key":"kraken-key-1","api_secret":"not base64!"})", std::nullopt, "AuthenticationError"},
                   {good, StubResponse{200, {}, R"({"error":["EGeneral:Permission denied"]})"}, "PermissionDenied"},
                   {good, StubResponse{200, {}, R"({"error":["EAPI:Rate limit exceeded"]})"}, "RateLimitExceeded"},
                   {good, StubResponse{503, {}, "busy"}, "ExchangeNotAvailable"},
                   {good, StubResponse{200, {}, "<html>"}, "BadResponse"}});
}

TEST_F(ExchangeRoutesTest, RevolutXSignsWithItsKeyPairAndReadsEachMarketByWindowAndCursor) {
  connectors::CursorStore("revolut_x", env()).write(JsonObject{{"cursor", JsonObject{{"since", JAN1 - 86400000}}}});
  ASSERT_EQ(save("revolut_x", R"({"api_key":"revx-key-1","private_key":)" + json_text(revolut.pair.private_pem) + "}").status,
            200);
  auto fetched = fetch("revolut_x");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  const std::vector<std::string> keys_seen = event_keys(preview);
  EXPECT_EQ(keys_seen, (std::vector<std::string>{"revolut_x:trade:R1", "revolut_x:trade:R2", "revolut_x:trade:R3"}));
  EXPECT_EQ(preview.at("events").at(2).at("kind"), "sell");
  EXPECT_EQ(preview.at("events").at(2).at("fees"), "0");
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 3001));
  {
    std::lock_guard guard(revolut.mutex);
    ASSERT_FALSE(revolut.windows.empty());
    EXPECT_EQ(revolut.windows.front().first, JAN1 - 86400000);
    for (const auto& [start, end] : revolut.windows) EXPECT_LT(end - start, 7LL * 86400000);
  }

  auto confirmed = confirm("revolut_x", preview);
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 3);
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "2.5");

  expect_next_fetch_from("revolut_x", revolut.mutex, revolut.windows, JAN1 + 3001);
}

TEST_F(ExchangeRoutesTest, RevolutXRefusalsNameTheirKind) {
  const Ed25519Pair stranger;
  auto secrets = [](const std::string& pem) { return R"({"api_key":"revx-key-1","private_key":)" + json_text(pem) + "}"; };
  const std::string good = secrets(revolut.pair.private_pem);
  expect_refusals("revolut_x", revolut.mutex, revolut.forced,
                  {{secrets(stranger.private_pem), std::nullopt, "AuthenticationError"},
                   {good, StubResponse{403, {}, R"({"message":"Forbidden"})"}, "PermissionDenied"},
                   {good, StubResponse{429, {{"Retry-After", "5000"}}, R"({"message":"Rate Limit Exceeded"})"},
                    "RateLimitExceeded"},
                   {good, StubResponse{200, {}, R"({"data":{}})"}, "BadResponse"}});
}

TEST_F(ExchangeRoutesTest, CryptoComFetchesPreviewsAndConfirmsAndAPendingWithdrawalHoldsTheCursor) {
  ASSERT_EQ(save("cryptocom", R"({"api_key":"cdc-key-1","api_secret":"cdc-secret-1"})").status, 200);
  auto fetched = fetch("cryptocom");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  const std::vector<std::string> keys_seen = event_keys(preview);
  // The withdrawal is still under way: not staged, and the next fetch reads
  // again from its time.
  EXPECT_EQ(keys_seen, (std::vector<std::string>{"cryptocom:deposit:D1", "cryptocom:trade:C1000", "cryptocom:trade:C1001",
                                                 "cryptocom:trade:C1001:fee", "cryptocom:trade:C1002"}));
  const auto& events = preview.at("events").as_array();
  EXPECT_EQ(events.at(1).at("fees"), "0.1");  // a deduction, written negative
  EXPECT_EQ(events.at(3).at("quantity"), "0.001");
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 200000));

  auto confirmed = confirm("cryptocom", preview, R"({"cryptocom:deposit:D1":"150"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 5);
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "4.999");

  std::size_t asked_before = 0;
  {
    std::lock_guard guard(cryptocom.mutex);
    asked_before = cryptocom.trade_calls.size();
  }
  auto again = fetch("cryptocom");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(again.body.at("preview").at("events").as_array().empty());
  std::lock_guard guard(cryptocom.mutex);
  ASSERT_GT(cryptocom.trade_calls.size(), asked_before);
  EXPECT_EQ(cryptocom.trade_calls[asked_before].first, (JAN1 + 200000) * 1'000'000);
}

TEST_F(ExchangeRoutesTest, CryptoComPagesEachWindowBackFromItsEnd) {
  {
    std::lock_guard guard(cryptocom.mutex);
    cryptocom.trades = 101;
  }
  ASSERT_EQ(save("cryptocom", R"({"api_key":"cdc-key-1","api_secret":"cdc-secret-1"})").status, 200);
  auto fetched = fetch("cryptocom");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  std::set<std::string> trades;
  for (const Json& event : fetched.body.at("preview").at("events").as_array())
    if (event.at("key").as_string().starts_with("cryptocom:trade:") && event.at("kind") == "buy")
      trades.insert(std::string(event.at("key").as_string()));
  EXPECT_EQ(trades.size(), 101u);
  std::lock_guard guard(cryptocom.mutex);
  // The window's second page ends where the oldest trade of its first began.
  const std::int64_t second_end = (JAN1 + 2000) * 1'000'000 + 1;
  EXPECT_EQ(std::count_if(cryptocom.trade_calls.begin(), cryptocom.trade_calls.end(),
                          [&](const auto& call) { return call.second == second_end; }),
            1);
  for (const auto& [start, end] : cryptocom.trade_calls) EXPECT_LE(end - start, 7LL * 86400000 * 1'000'000 + 1'000'000);
}

TEST_F(ExchangeRoutesTest, CryptoComRefusalsNameTheirKindAndNeverTheSecret) {
  const std::string good = R"({"api_key":"cdc-key-1","api_secret":"cdc-secret-1"})";
  expect_refusals("cryptocom", cryptocom.mutex, cryptocom.forced,
                  {{R"({"api_key":"cdc-key-1","api_secret":"another-secret"})", std::nullopt, "AuthenticationError"},
                   {good, StubResponse{200, {}, R"({"id":1,"code":42901,"message":"TOO_MANY_REQUESTS"})"},
                    "RateLimitExceeded"},
                   {good, StubResponse{200, {}, R"({"id":1,"code":50001,"message":"INTERNAL_SERVER_ERROR"})"},
                    "ExchangeNotAvailable"},
                   {good, StubResponse{200, {}, R"({"id":1,"code":40001,"message":"BAD_REQUEST"})"}, "ExchangeError"}});
}

TEST_F(ExchangeRoutesTest, OkxFetchesPreviewsAndConfirmsWithItsPassphrase) {
  const std::string secrets = R"({"api_key":"okx-key-1","api_secret":"okx-secret-1","password":"okx-pass-1"})";
  ASSERT_EQ(save("okx_eea", secrets).status, 200);
  auto fetched = fetch("okx_eea");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  EXPECT_EQ(event_keys(preview),
            (std::vector<std::string>{"okx_eea:deposit:D1", "okx_eea:trade:1000", "okx_eea:trade:1001",
                                      "okx_eea:trade:1001:fee", "okx_eea:trade:1002", "okx_eea:withdrawal:W1",
                                      "okx_eea:withdrawal:W1:fee"}));
  const auto& events = preview.at("events").as_array();
  EXPECT_EQ(events.at(1).at("fees"), "0.1");
  EXPECT_EQ(events.at(4).at("kind"), "sell");
  EXPECT_EQ(events.at(4).at("fees"), "0");  // a maker's rebate is no fee
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 100001));

  auto confirmed = confirm("okx_eea", preview, R"({"okx_eea:deposit:D1":"150"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 7);
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "2.989");

  auto again = fetch("okx_eea");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(again.body.at("preview").at("events").as_array().empty());
}

TEST_F(ExchangeRoutesTest, OkxPagesOlderFillsByBillId) {
  {
    std::lock_guard guard(okx.mutex);
    okx.fills = 101;
  }
  ASSERT_EQ(save("okx_eea", R"({"api_key":"okx-key-1","api_secret":"okx-secret-1","password":"okx-pass-1"})").status, 200);
  auto fetched = fetch("okx_eea");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  std::set<std::string> trades;
  for (const std::string& key : event_keys(fetched.body.at("preview").as_object()))
    if (key.starts_with("okx_eea:trade:") && !key.ends_with(":fee")) trades.insert(key);
  EXPECT_EQ(trades.size(), 101u);
  std::lock_guard guard(okx.mutex);
  EXPECT_NE(std::find(okx.afters.begin(), okx.afters.end(), "1001"), okx.afters.end());  // older than the 100th newest
}

TEST_F(ExchangeRoutesTest, OkxRefusalsNameTheirKindAndNeverTheSecret) {
  const std::string good = R"({"api_key":"okx-key-1","api_secret":"okx-secret-1","password":"okx-pass-1"})";
  expect_refusals("okx_eea", okx.mutex, okx.forced,
                  {{R"({"api_key":"okx-key-1","api_secret":"okx-secret-2","password":"okx-pass-1"})", std::nullopt,
                    "AuthenticationError"},
                   {R"({"api_key":"okx-key-1","api_secret":"okx-secret-1","password":"okx-pass-2"})", std::nullopt,
                    "AuthenticationError"},
                   {good, StubResponse{429, {}, R"({"code":"50011","msg":"Too Many Requests","data":[]})"},
                    "RateLimitExceeded"},
                   {good, StubResponse{200, {}, R"({"code":"50026","msg":"System error","data":[]})"},
                    "ExchangeNotAvailable"},
                   {good, StubResponse{200, {}, R"({"code":"51000","msg":"Parameter error","data":[]})"}, "ExchangeError"}});
}

TEST_F(ExchangeRoutesTest, CoinbaseSignsEachRequestWithItsOwnTokenAndPagesFillsAndTransactions) {
  const std::string secrets =
      R"({"api_key":")" + coinbase.key_name + R"(","api_secret":)" + json_text(coinbase.pair.private_pem) + "}";
  ASSERT_EQ(save("coinbase", secrets).status, 200);
  const std::string stored = keys.connectors().snapshot().at("connector:coinbase:api_secret");
  EXPECT_TRUE(stored.starts_with("EC PRIVATE KEY:")) << stored;
  EXPECT_EQ(stored.find('\n'), std::string::npos);

  auto fetched = fetch("coinbase");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  // The fill listed again among the transactions is read once; the fiat
  // deposit is no coin's.
  EXPECT_EQ(event_keys(preview), (std::vector<std::string>{"coinbase:deposit:d1", "coinbase:trade:t1", "coinbase:trade:t3",
                                                           "coinbase:trade:t2", "coinbase:withdrawal:w1"}));
  const auto& events = preview.at("events").as_array();
  EXPECT_EQ(events.at(0).at("kind"), "transfer_in");
  EXPECT_EQ(events.at(1).at("kind"), "buy");
  EXPECT_EQ(events.at(1).at("price"), "150");
  EXPECT_EQ(events.at(1).at("fees"), "2");  // the commission, in the quote currency
  EXPECT_EQ(events.at(2).at("symbol"), "ETH");
  EXPECT_EQ(events.at(3).at("kind"), "sell");
  EXPECT_EQ(events.at(4).at("kind"), "transfer_out");
  EXPECT_EQ(events.at(4).at("quantity"), "0.5");
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 5001));
  // The app purchase is not read, and the preview says so.
  ASSERT_EQ(preview.at("notices").as_array().size(), 1u);
  EXPECT_EQ(preview.at("notices").at(0),
            "Coinbase also lists activity that this fetch does not read (buy); record it in the crypto ledger by hand.");
  {
    std::lock_guard guard(coinbase.mutex);
    // The accounts, the coin account's two transaction pages (the fiat one is
    // not asked) and two fill pages, each with a token of its own.
    EXPECT_EQ(coinbase.signed_requests, 5);
    EXPECT_EQ(coinbase.starts, (std::vector<std::string>{"", ""}));
  }

  auto confirmed = confirm("coinbase", preview, R"({"coinbase:deposit:d1":"200"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 5);
  EXPECT_EQ(crypto::status("SOL", env()).json().at("quantity"), "3.5");
  EXPECT_EQ(crypto::status("ETH", env()).json().at("quantity"), "0.5");

  std::size_t pages_before = 0;
  {
    std::lock_guard guard(coinbase.mutex);
    pages_before = coinbase.transaction_pages.size();
  }
  auto again = fetch("coinbase");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(again.body.at("preview").at("events").as_array().empty());
  EXPECT_TRUE(again.body.at("preview").at("notices").as_array().empty());  // the purchase is behind the cursor
  std::lock_guard guard(coinbase.mutex);
  EXPECT_EQ(coinbase.starts.back(), "2025-01-01T00:00:05.001Z");
  // Newest first: the first page already reaches back past the cursor.
  EXPECT_EQ(std::vector<std::string>(coinbase.transaction_pages.begin() + static_cast<long>(pages_before),
                                     coinbase.transaction_pages.end()),
            (std::vector<std::string>{"/v2/accounts/a-sol/transactions?"}));
}

TEST_F(ExchangeRoutesTest, CoinbaseRefusalsNameTheirKindAndNeverTheSecret) {
  const EcPair stranger;
  const Ed25519Pair edwards;
  auto secrets = [&](const std::string& name, const std::string& pem) {
    return R"({"api_key":")" + name + R"(","api_secret":)" + json_text(pem) + "}";
  };
  const std::string good = secrets(coinbase.key_name, coinbase.pair.private_pem);
  const std::string quoted_fill =
      R"({"fills":[{"entry_id":"e","trade_id":"q1","order_id":"o","trade_time":"2025-01-01T00:00:01Z","price":"150",)"
      R"("size":"50","commission":"0.5","product_id":"SOL-EUR","size_in_quote":true,"side":"BUY"},)"
      R"({"entry_id":"e2","trade_id":"q2","order_id":"o2","trade_time":"2025-01-01T00:00:02Z","price":"",)"
      R"("size":"30","commission":"0","product_id":"SOL-EUR","size_in_quote":true,"side":"BUY"}],"cursor":""})";
  expect_refusals("coinbase", coinbase.mutex, coinbase.forced,
                  {{secrets(coinbase.key_name, stranger.private_pem), std::nullopt, "AuthenticationError"},
                   {secrets("organizations/org-1/apiKeys/other", coinbase.pair.private_pem), std::nullopt,
                    "AuthenticationError"},
                   {secrets(coinbase.key_name, edwards.private_pem), std::nullopt, "AuthenticationError"},
                   {good, StubResponse{403, {}, R"({"error":"PERMISSION_DENIED","message":"Missing required scopes"})"},
                    "PermissionDenied"},
                   {good, StubResponse{429, {}, R"({"error":"RESOURCE_EXHAUSTED","message":"Too many requests"})"},
                    "RateLimitExceeded"}});
  // A fill sized in its quote currency holds the quote amount: its coins are
  // that amount over the price (EUR 50 at 150 a coin). One without a price
  // is set aside alone, named, and the rest goes through.
  {
    std::lock_guard guard(coinbase.mutex);
    coinbase.fills_answer = StubResponse{200, {}, quoted_fill};
  }
  ASSERT_EQ(save("coinbase", good).status, 200);
  auto quoted = fetch("coinbase");
  ASSERT_EQ(quoted.status, 200) << quoted.text;
  std::vector<Json> events;  // the fills (the stand-in's transfers come too)
  for (const Json& event : quoted.body.at("preview").at("events").as_array())
    if (std::string(event.at("key").as_string()).starts_with("coinbase:trade:")) events.push_back(event);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.at(0).at("key"), "coinbase:trade:q1");
  EXPECT_EQ(events.at(0).at("kind"), "buy");
  EXPECT_EQ(std::string(events.at(0).at("quantity").as_string()).substr(0, 8), "0.333333");
  EXPECT_EQ(events.at(0).at("price"), "150");
  EXPECT_EQ(events.at(0).at("fees"), "0.5");
  EXPECT_EQ(events.at(1).at("key"), "coinbase:trade:q2");
  EXPECT_EQ(events.at(1).at("status"), "unsupported");
  EXPECT_EQ(events.at(1).at("message"),
            "Coinbase fill q2 (SOL/EUR, 2025-01-01T00:00:02.000Z) gives its size in EUR but no price to turn that "
            "into SOL, so it is set aside and the rest goes through. Record it by hand under Crypto if it belongs.");
}

}  // namespace
}  // namespace marrowkit::testing
