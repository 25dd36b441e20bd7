#pragma once
// A stand-in for the error-tracking service on 127.0.0.1: every request is kept and its body
// taken apart as an envelope (header line, item header line, the item of the announced length),
// each piece parsed by a JSON library of its own, so the client is checked by an independent reader.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/fault_server.hpp"

namespace dovra::test {

struct ReceivedEnvelope {
    ServerRequest request;
    nlohmann::json header;
    nlohmann::json item_header;
    nlohmann::json event;
    std::string problem;  // empty when the body is a well-formed envelope

    std::string message() const {
        if (!event.is_object() || !event.contains("message")) return {};
        const auto& m = event["message"];
        if (m.is_string()) return m.get<std::string>();
        return m.value("formatted", std::string());
    }
};

inline ReceivedEnvelope parse_envelope(const ServerRequest& request) {
    ReceivedEnvelope out;
    out.request = request;
    const std::string& body = request.body;
    const auto first = body.find('\n');
    const auto second = first == std::string::npos ? std::string::npos : body.find('\n', first + 1);
    if (second == std::string::npos) {
        out.problem = "fewer than two header lines";
        return out;
    }
    try {
        out.header = nlohmann::json::parse(body.substr(0, first));
        out.item_header = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
        if (!out.item_header.contains("length") || !out.item_header["length"].is_number_unsigned()) {
            out.problem = "item header without a length";
            return out;
        }
        const auto length = out.item_header["length"].get<std::size_t>();
        const std::string rest = body.substr(second + 1);
        if (rest.size() < length) {
            out.problem = "item shorter than its length";
            return out;
        }
        if (rest.substr(length) != "\n" && !rest.substr(length).empty()) {
            out.problem = "bytes after the item";
            return out;
        }
        out.event = nlohmann::json::parse(rest.substr(0, length));
    } catch (const std::exception& e) {
        out.problem = e.what();
    }
    return out;
}

// How long a test waits for what must happen: only reached when it does not, so a loaded machine
// never makes a test fail that would pass on an idle one.
inline constexpr std::chrono::milliseconds kEventually{30000};


// Holds the handlers that wait on it until it opens. Unlike the server's stalls, it does not matter
// whether a handler gets there before or after the opening.
class Gate {
public:
    void hold(ServerConnection& c) const {
        while (!open_.load()) {
            if (!c.sleep_for(std::chrono::milliseconds(5))) return;  // the server stops
        }
    }
    void open() { open_.store(true); }

private:
    std::atomic<bool> open_{false};
};

class EnvelopeSink {
public:
    // How the sink answers one request; by default 200 with a small JSON body, as the service does.
    using Answer = std::function<void(const ServerRequest&, ServerConnection&)>;

    static void accept(const ServerRequest&, ServerConnection& c) {
        respond(c, 200, R"({"id":"0"})", {{"Content-Type", "application/json"}});
    }

    explicit EnvelopeSink(Answer answer = accept) : answer_(std::move(answer)), server_([this](const ServerRequest& r, ServerConnection& c) { answer_(r, c); }) {}

    FaultServer& server() { return server_; }

    // A DSN of this sink: http://KEY@127.0.0.1:PORT/PREFIX42
    std::string dsn(std::string_view key = "pub0123abcd", std::string_view prefix = "") const {
        return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + std::string(prefix) +
               "42";
    }

    std::vector<ReceivedEnvelope> envelopes() const {
        std::vector<ReceivedEnvelope> out;
        for (const auto& r : server_.requests()) out.push_back(parse_envelope(r));
        return out;
    }

    // Waits until at least n requests arrived; false after the timeout.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = kEventually) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (server_.request_count() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    Answer answer_;
    FaultServer server_;
};

}  // namespace dovra::test
