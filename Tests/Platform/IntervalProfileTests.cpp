/*
 * Checks that an IntervalProfile installed as the signpost sink totals completed intervals by
 * category, name and message across threads, and writes them as a tab-separated table.
 * InstalledProfile swaps the sink in for one test and puts the previous sink back. Its
 * construction and destruction therefore bracket the calls being measured.
 */
#include <Tervane/Platform/IntervalProfile.hpp>
#include <Tervane/Platform/Signposter.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tervane::IntervalProfile;
using Tervane::SignpostIntervalState;
using Tervane::Signposter;

// Installs a profile for the test's duration and puts the previous sink back.
class InstalledProfile {
public:
    // profile is declared before previous_, so it already exists when it is installed here.
    // Reversing the declarations would install a profile not yet made.
    InstalledProfile() : previous_(Tervane::setSignpostSink(profile)) {}
    ~InstalledProfile() { Tervane::setSignpostSink(previous_); }
    std::shared_ptr<IntervalProfile> profile = std::make_shared<IntervalProfile>();

private:
    std::shared_ptr<Tervane::SignpostSink> previous_;
};

TEST(IntervalProfile, TotalsIntervalsByMessageFromEveryThread) {
    const Signposter signposter("test", "Runtime");
    // Begun before the sink is installed and ended after, this interval is left out.
    SignpostIntervalState before = signposter.beginInterval("Call", "A");  // no sink yet: not counted
    InstalledProfile installed;
    signposter.endInterval(before);

    std::vector<std::thread> threads;
    // Threads 0 and 2 record A and threads 1 and 3 record B: 2 × 50 = 100 calls each.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&signposter, t] {
            for (int i = 0; i < 50; ++i) {
                SignpostIntervalState state = signposter.beginInterval("Call", t % 2 == 0 ? "A" : "B");
                signposter.endInterval(state);
                signposter.endInterval(state);  // a second end is not a second call
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    SignpostIntervalState open = signposter.beginInterval("Call", "C");  // still open: not counted

    const std::vector<IntervalProfile::Entry> entries = installed.profile->entries();
    // C is still open and the early A interval is dropped, so only A and B appear, in message
    // order.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].message, "A");
    EXPECT_EQ(entries[1].message, "B");
    for (const IntervalProfile::Entry& entry : entries) {
        EXPECT_EQ(entry.category, "Runtime");
        EXPECT_EQ(entry.name, "Call");
        EXPECT_EQ(entry.calls, 100U);
        EXPECT_GE(entry.seconds, 0.0);
    }
    std::ostringstream text;
    installed.profile->write(text);
    EXPECT_EQ(text.str().substr(0, text.str().find('\n')), "category\tname\tmessage\tcalls\tseconds\tms_per_call");
    EXPECT_NE(text.str().find("Runtime\tCall\tB\t100\t"), std::string::npos) << text.str();
    // Ends the open interval before the sink is removed.
    signposter.endInterval(open);
}

}  // namespace
