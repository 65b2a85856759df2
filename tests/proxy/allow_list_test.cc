// The allow list's parser and matcher, entry by entry: what it takes, what it refuses, and that
// no wrong entry ever widens what it admits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/allow_list.h"

using rpcwire::proxy::AllowList;

namespace {

struct Case {
  const char* text;
  std::vector<const char*> admitted;
  std::vector<const char*> refused;
  std::vector<std::string> rejected;  // the entries reported as wrong, in order
};

TEST(AllowList, TakesAddressesAndNetworksAndAdmitsOnlyThem) {
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "0.0.0.0", "255.255.255.255"}, {}},
      {"127.0.0.1/32", {"127.0.0.1"}, {"127.0.0.0", "127.0.0.2"}, {}},
      {"127.0.0.0/8",
       {"127.0.0.1", "127.0.0.2", "127.255.255.255"},
       {"126.255.255.255", "128.0.0.0"},
       {}},
      {" 10.1.0.0/16 ,127.0.0.1\t",
       {"10.1.0.0", "10.1.255.254", "127.0.0.1"},
       {"10.2.0.1", "10.0.255.255", "127.0.0.2"},
       {}},
      {"0.0.0.0/0", {"0.0.0.0", "8.8.8.8", "255.255.255.255"}, {}, {}},
      {"192.168.1.128/25",
       {"192.168.1.128", "192.168.1.255"},
       {"192.168.1.127", "192.168.2.128"},
       {}},
      // Wrong entries are reported and admit nobody; the right ones beside them still work.
      {"127.0.0.1, 127.0.0.300", {"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.300"}},
      {"127.0.0.1,,10.0.0.1", {"127.0.0.1", "10.0.0.1"}, {"127.0.0.2"}, {""}},
      {"127.0.0.1,", {"127.0.0.1"}, {"127.0.0.2"}, {""}},
      // A list of nothing but mistakes admits nobody: never "everyone".
      {"bogus", {}, {"127.0.0.1", "0.0.0.0"}, {"bogus"}},
      {"*", {}, {"127.0.0.1"}, {"*"}},
      {"0.0.0.0/", {}, {"127.0.0.1"}, {"0.0.0.0/"}},
      {"1.2.3, 1.2.3.4.5, 010.0.0.1, +1.2.3.4, 1.2.3.4 /8, 256.0.0.1, 1..2.3",
       {},
       {"1.2.3.4", "10.0.0.1", "8.0.0.1"},
       {"1.2.3", "1.2.3.4.5", "010.0.0.1", "+1.2.3.4", "1.2.3.4 /8", "256.0.0.1", "1..2.3"}},
      {"1.2.3.4/33, 1.2.3.4/-1, 1.2.3.4/08, 1.2.3.4/3x, 10.1.2.3/16",
       {},
       {"1.2.3.4", "10.1.2.3", "10.1.0.1"},
       {"1.2.3.4/33", "1.2.3.4/-1", "1.2.3.4/08", "1.2.3.4/3x", "10.1.2.3/16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AllowList list = AllowList::Parse(c.text);
    EXPECT_TRUE(list.restricts());
    for (const char* ip : c.admitted) EXPECT_TRUE(list.Admits(ip)) << ip;
    for (const char* ip : c.refused) EXPECT_FALSE(list.Admits(ip)) << ip;
    std::vector<std::string> rejected;
    for (const auto& r : list.rejected()) {
      rejected.push_back(r.entry);
      EXPECT_FALSE(r.reason.empty());
    }
    EXPECT_EQ(rejected, c.rejected);
  }
}

TEST(AllowList, NoTextOrBlankTextAdmitsEveryone) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "  \t "}) {
    const AllowList list = AllowList::Parse(text);
    EXPECT_FALSE(list.restricts());
    EXPECT_TRUE(list.rejected().empty());
    EXPECT_TRUE(list.Admits("203.0.113.9"));
  }
  EXPECT_TRUE(AllowList().Admits("127.0.0.1"));
}

TEST(AllowList, APeerAddressThatDoesNotParseIsRefusedByASetList) {
  const AllowList list = AllowList::Parse("0.0.0.0/0");
  for (const char* ip : {"", "127.0.0.1 ", "localhost", "::1", "127.0.0.1.1"}) {
    EXPECT_FALSE(list.Admits(ip)) << "'" << ip << "'";
  }
  EXPECT_FALSE(list.Admits(static_cast<const char*>(nullptr)));
}

TEST(AllowList, ReasonsNameTheNetworkThatWasMeant) {
  const AllowList list = AllowList::Parse("10.1.2.3/16");
  ASSERT_EQ(list.rejected().size(), 1u);
  EXPECT_NE(list.rejected()[0].reason.find("10.1.0.0/16"), std::string::npos)
      << list.rejected()[0].reason;
}

}  // namespace
