#include "engine/AddressRedaction.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using kvr::engine::redactAddress;
using kvr::engine::redactAddressesIn;

TEST(AddressRedaction, HidesTheUserPartOfAnAddress)
{
    const std::pair<std::string, std::string> cases[] = {
        { "http://user:secret@127.0.0.1:8080/clip.mp4", "http://***@127.0.0.1:8080/clip.mp4" },
        { "rtsp://user@cam.local/stream?a=b@c", "rtsp://***@cam.local/stream?a=b@c" },
        // A password holding '@' goes whole; an '@' after the host is not a credential.
        { "ftp://a:b@c@host/x", "ftp://***@host/x" },
        { "http://host/path@not-credentials", "http://host/path@not-credentials" },
        { "http://u:p@host", "http://***@host" },
        { "/music/a@b.mp3", "/music/a@b.mp3" },
        { "http://", "http://" },
    };
    for (const auto& [address, shown] : cases)
        EXPECT_EQ(redactAddress(address), shown) << address;
}

TEST(AddressRedaction, HidesTheUserPartOfEveryAddressInAText)
{
    const std::pair<std::string, std::string> cases[] = {
        { "Opening 'http://u:p@h/a' and \"rtsp://x@y:554/b\"", "Opening 'http://***@h/a' and \"rtsp://***@y:554/b\"" },
        { "from http://u:p@h, then mail me@example.org", "from http://***@h, then mail me@example.org" },
        { "Connection to tcp://127.0.0.1:80 failed", "Connection to tcp://127.0.0.1:80 failed" },
        { "tail http://u:p@h", "tail http://***@h" },
        { "no address @ all", "no address @ all" },
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(redactAddressesIn(text), shown) << text;
}
