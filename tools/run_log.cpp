/*
 * Turns the log text of a run into zones with their failed requests. feed cuts the text into
 * lines, and line matches each against fixed phrases to move a small state: the current zone and
 * one request that is open or closed. A "Downloading" line opens a request, a failure text closes
 * it through set_cause, and a retry line takes that failure back and opens it again. A request
 * that is served leaves no entry, because nothing closes it with a cause. Failures are also
 * remembered by endpoint, to explain later requests that are refused without a new attempt.
 */
#include "tools/run_log.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavik_tools {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Marks a cause borrowed from endpoint_causes_; set_cause looks for this ending to tell it from a
// fresh one.
const std::string earlier = " (earlier in this run)";

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test has to come first: for a shorter text the subtraction would wrap round and
    // compare would throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The client's texts end in ": host:port [address]".
std::string endpoint_of(const std::string& text) {
    auto colon = text.rfind(": ");
    std::string endpoint = colon == std::string::npos ? text : text.substr(colon + 2);
    auto bracket = endpoint.find(" [");
    return bracket == std::string::npos ? endpoint : endpoint.substr(0, bracket);
}

// The middle of "<operation>: <reason>: <endpoint>".
std::string reason_of(const std::string& text, const std::string& operation) {
    // The caller has already matched operation, which includes its own ": ". With "Receive: " the
    // text "Receive: Connection reset by peer: h:1" gives "Connection reset by peer".
    std::string rest = text.substr(operation.size());
    auto colon = rest.rfind(": ");
    return colon == std::string::npos ? rest : rest.substr(0, colon);
}

// A packed list and its plain form are one request to a person.
std::string request_key(const std::string& url) {
    const std::string packed = ".lzma";
    // Strictly longer, so a URL that is nothing but the ending does not become an empty key.
    if (url.size() > packed.size() && url.compare(url.size() - packed.size(), packed.size(), packed) == 0)
        return url.substr(0, url.size() - packed.size());
    return url;
}

}  // namespace

std::string run_log_t::cause_of(const std::string& text) const {
    // Tested before the prefixes, since a time-out can stand behind any operation, and "Connect: "
    // would otherwise word it as "cannot connect".
    if (contains(text, "Network operation timed out")) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g", timeout_seconds_);
        return std::string("timed out after ") + seconds + " s";
    }
    if (starts_with(text, "Connect: "))
        return contains(text, "Connection refused") ? "connection refused"
                                                    : "cannot connect: " + reason_of(text, "Connect: ");
    if (starts_with(text, "SSL handshake: "))
        return "TLS handshake failed: " + reason_of(text, "SSL handshake: ");
    if (starts_with(text, "Invalid HTTP response header"))
        return "not an HTTP server";
    const std::string connect = "CONNECT: Proxy returned HTTP status ";
    // Takes the text up to the next colon. Without one, find returns npos and substr simply runs
    // to the end.
    if (starts_with(text, connect))
        return "proxy refused: HTTP " + text.substr(connect.size(), text.find(':', connect.size()) - connect.size());
    if (starts_with(text, "Receive: "))
        return "connection closed: " + reason_of(text, "Receive: ");
    if (starts_with(text, "Send: "))
        return "cannot send: " + reason_of(text, "Send: ");
    if (starts_with(text, "Cannot resolve"))
        return "cannot resolve: " + text;
    // An unchanged text means that no rule matched; line relies on this to ignore ordinary
    // messages.
    return text;
}

void run_log_t::feed(const std::string& text) {
    partial_ += text;
    std::size_t start = 0;
    for (;;) {
        auto end = partial_.find('\n', start);
        if (end == std::string::npos)
            break;
        line(partial_.substr(start, end - start));
        start = end + 1;
    }
    // Keeps the unfinished tail for the next call: after "Debug: a\nDeb" one line is read and
    // "Deb" stays.
    partial_.erase(0, start);
}

// Finds the zone or appends it. It returns an index because a later push_back may move the
// elements.
std::size_t run_log_t::zone(const std::string& name) {
    for (std::size_t i = 0; i < zones_.size(); ++i)
        if (zones_[i].name == name)
            return i;
    zones_.push_back({name, false, {}});
    return zones_.size() - 1;
}

void run_log_t::set_cause(const std::string& cause) {
    // Only an open request takes a cause, so the first text about a failure wins and those after
    // it change nothing.
    if (!attempt_open_ || current_zone_ == npos)
        return;
    attempt_open_ = false;
    attempt_.cause = cause;
    auto& attempts = zones_[current_zone_].attempts;
    closed_url_ = attempt_.url;
    closed_pushed_ = false;
    closed_replaced_.reset();
    // A failed "a.lzma" followed by a failed "a" stays one entry, which then carries the second
    // URL and cause.
    if (!attempts.empty() && request_key(attempts.back().url) == request_key(attempt_.url)) {
        // The same request again, refused at once, says no more than the first.
        if (!ends_with(cause, earlier)) {
            closed_replaced_ = attempts.back();
            attempts.back() = attempt_;
        }
    } else {
        attempts.push_back(attempt_);
        closed_pushed_ = true;
    }
}

void run_log_t::retry(const std::string& url) {
    // Undoes the last set_cause for this URL: an added entry is removed, a replaced one is put
    // back. If the cause was a borrowed one that changed nothing, there is nothing to undo. A 503,
    // a retry and another 503 thus leave one entry.
    if (current_zone_ != npos && closed_url_ == url) {
        auto& attempts = zones_[current_zone_].attempts;
        if (closed_pushed_)
            attempts.pop_back();
        else if (closed_replaced_)
            attempts.back() = *closed_replaced_;
    }
    closed_url_.clear();
    attempt_ = {url, ""};
    attempt_open_ = true;
}

void run_log_t::line(const std::string& text) {
    const std::string debug = "Debug: ";
    if (starts_with(text, "Error: ")) {
        last_error_ = text.substr(7);
        return;
    }
    if (text == "Info: Update finished successfully") {
        run_ended_ = true;
        return;
    }
    const std::string skip = "Warning: Skip zone ";
    if (starts_with(text, skip)) {
        auto colon = text.find(": ", skip.size());
        if (colon != std::string::npos)
            skipped_.emplace_back(text.substr(skip.size(), colon - skip.size()), text.substr(colon + 2));
        return;
    }
    const std::string no_lst = "Warning: Cannot obtain latest lst for zone ";
    if (starts_with(text, no_lst)) {
        zones_[zone(text.substr(no_lst.size(), text.find(':', no_lst.size()) - no_lst.size()))].failed = true;
        return;
    }
    if (!starts_with(text, debug))
        return;
    const std::string message = text.substr(debug.size());

    const std::string planned = "Update from zone ";
    const std::string fallback = "Fallback update from zone ";
    const std::string offline_skip = "Skipping zone ";
    if (starts_with(message, planned) && contains(message, " is planned")) {
        current_zone_ = zone(message.substr(planned.size(), message.find(' ', planned.size()) - planned.size()));
        // A request still open belongs to the zone before, and its late failure must not be
        // charged to this one.
        attempt_open_ = false;
    } else if (starts_with(message, fallback)) {
        current_zone_ = zone(message.substr(fallback.size(), message.find(' ', fallback.size()) - fallback.size()));
        zones_[current_zone_].failed = true;
        attempt_open_ = false;
    } else if (starts_with(message, offline_skip) && contains(message, " as it is not provided on disk")) {
        skipped_.emplace_back(
            message.substr(offline_skip.size(), message.find(' ', offline_skip.size()) - offline_skip.size()),
            "not provided in the offline directory");
    } else if (starts_with(message, "Network usage: ")) {
        auto received = message.find("received ");
        if (received != std::string::npos)
            network_received_ = std::strtoull(message.c_str() + received + 9, nullptr, 10);
    } else if (starts_with(message, "Downloading ")) {
        attempt_ = {message.substr(12), ""};
        attempt_open_ = true;
        closed_url_.clear();
    } else if (starts_with(message, "Retrying ") && contains(message, " s after: ")) {
        retry(message.substr(9, message.find(' ', 9) - 9));
    } else if (starts_with(message, "HTTP status ")) {
        // Status 200 leaves the request open, because receiving the body can still fail.
        if (!starts_with(message, "HTTP status 200"))
            set_cause("HTTP " + message.substr(12));
    } else if (starts_with(message, "All resolved endpoints have been used: ")) {
        auto known = endpoint_causes_.find(endpoint_of(message));
        set_cause(known != endpoint_causes_.end() ? known->second + earlier : "no address left");
    } else if (starts_with(message, "Download LST: ") || starts_with(message, "Fallback update: ")) {
        // Unlike the last branch, this closes the request even when cause_of knows no better words
        // and returns the text as it was.
        set_cause(cause_of(message.substr(message.find(": ") + 2)));
    } else if (starts_with(message, "Dropping server ") && contains(message, ": invalid list: ")) {
        set_cause(message.substr(message.find(": invalid list: ") + 2));
    } else {
        // The client's own failure texts, logged where an address is given up.
        const std::string cause = cause_of(message);
        // Most debug messages end here; without this test any of them would close the open request
        // as a failure.
        if (cause == message)
            return;
        // Stored even when no request is open, since a later "All resolved endpoints" line for
        // this host looks it up.
        endpoint_causes_[endpoint_of(message)] = cause;
        set_cause(cause);
    }
}

}  // namespace tavik_tools
