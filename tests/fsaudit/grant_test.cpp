// The --grant text: what the engine writes is what the supervisor reads.
#include "fsaudit/grant.h"

#include <gtest/gtest.h>

namespace boxwarden::fsaudit {
namespace {

TEST(Grant, FormatReadsBack) {
    const Grant g{"/run/boxwarden/g0", "/home/agent/work space", "ro", "metadata"};
    EXPECT_EQ(g.format(), "/run/boxwarden/g0:/home/agent/work space:ro:metadata");
    EXPECT_EQ(Grant::parse(g.format()), g);
    EXPECT_EQ(Grant::parse(":::"), (Grant{"", "", "", ""}));
}

TEST(Grant, AnythingButFourFieldsIsRefused) {
    for (const char* text : {"", "a", "a:b:c", "a:b:c:d:e", "/s:/m/with:colon:rw:full"}) {
        EXPECT_EQ(Grant::parse(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace boxwarden::fsaudit
