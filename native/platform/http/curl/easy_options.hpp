#pragma once
// A test seam: the options the client sets on a request's easy handle, as it sets them. Options
// whose effect the test system cannot show (Windows' revocation checks, a proxy's Windows sign-in)
// are checked here.

#include <functional>
#include <optional>
#include <string>

namespace dovra::platform::http::detail {

struct EasyOption {
    int option = 0;                   // curl's CURLOPT_ number
    std::optional<long> number;       // a number's value
    std::optional<std::string> text;  // a text's value; other kinds (pointers, callbacks) carry neither
};

// Called for every option set on a request's handle, from the thread that starts the request. An
// empty function ends the recording.
void set_easy_option_recorder(std::function<void(const EasyOption&)> recorder);

}  // namespace dovra::platform::http::detail
