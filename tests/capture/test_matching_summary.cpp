#include "capture/matching_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

using namespace std::string_literals;

struct PairCase {
    const char* name;
    std::string result;
    std::string summary;
    std::optional<std::string> expected;
};

TEST(MatchingSummary, PairsByIdAndFinalStatus) {
    const std::string final_abc = "snapshotid,status\r\nabc,final\r\n";
    const std::string spaced = "\xEF\xBB\xBF SnapshotID , Status \r\n  abc  ,  Final  \r\n";
    const PairCase cases[] = {
        {"final summary, whole text given back", "snapshotid,x\nabc,1", final_abc, final_abc},
        {"names with capitals and blanks, values with blanks", "snapshotid\nabc", spaced, spaced},
        {"quoted result id with blanks", "snapshotid\n\" abc \"", final_abc, final_abc},
        {"status in capitals", "snapshotid\nabc", "snapshotid,status\nabc,FINAL",
         "snapshotid,status\nabc,FINAL"},
        {"summary with NULs given back unchanged", "snapshotid\nabc",
         "s\0napshotid,status\nabc,final\0"s, "s\0napshotid,status\nabc,final\0"s},

        {"id differs in case", "snapshotid\nabc", "snapshotid,status\nABC,final", std::nullopt},
        {"other id", "snapshotid\nabc", "snapshotid,status\nabd,final", std::nullopt},
        {"finalized", "snapshotid\nabc", "snapshotid,status\nabc,finalized", std::nullopt},
        {"provisional", "snapshotid\nabc", "snapshotid,status\nabc,provisional", std::nullopt},
        {"no status column", "snapshotid\nabc", "snapshotid\nabc", std::nullopt},
        {"no id column", "snapshotid\nabc", "status\nfinal", std::nullopt},
        {"summary absent or empty", "snapshotid\nabc", "", std::nullopt},
        {"summary without data row", "snapshotid\nabc", "snapshotid,status", std::nullopt},
        {"summary with lone CR breaks", "snapshotid\nabc", "snapshotid,status\rabc,final",
         std::nullopt},
        {"capital I with dot is no I", "snapshotid\nabc", "snapshotid,status\nabc,FİNAL",
         std::nullopt},

        {"legacy: no id column", "player,time\nzoe,12", final_abc, ""},
        {"legacy: empty id", "snapshotid,player\n  ,zoe", final_abc, ""},
        {"legacy: header only", "snapshotid,player", final_abc, ""},
        {"legacy: empty result", "", final_abc, ""},
        {"legacy: lone CR breaks", "snapshotid\rabc", final_abc, ""},
        {"legacy: no summary either", "player\nzoe", "", ""},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matching_summary(c.result, c.summary), c.expected);
    }
}

}  // namespace
}  // namespace velmora
