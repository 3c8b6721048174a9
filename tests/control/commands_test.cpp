// The command catalogue of server: codes, request bodies, reply capacities
// and success rules, each run against a scripted peer after a login.
//
// Long because it is two tables: one row per command of the catalogue
// (Catalogue()) and one per command whose request or result has a detail of
// its own (Details()); each row is a case of the same few tests, and a
// command added to the catalogue adds a row here.
#include <cstring>
#include <iterator>
#include <string>

#include "control/catalogue.h"
#include "tests/control/control_test_util.h"

namespace brenlow::testing {
namespace {

// Copies a typed record in and out of the caller's byte block around a call.
template <class Record, class Call>
bool WithRecord(uint8_t* block, Call call) {
  // The record is a local object because the byte block need not be aligned for it. Record must be
  // trivially copyable, and the block must hold at least sizeof(Record) bytes.
  Record record;
  std::memcpy(&record, block, sizeof record);
  bool result = call(&record);
  // Copied back whatever the call returned, so a test also sees what a failed call did to the
  // record.
  std::memcpy(block, &record, sizeof record);
  return result;
}

// How a command is judged: kStatusWord commands succeed on a status word of 0 in the reply, kData
// commands on a body that fits the capacity.
enum class Reply { kStatusWord, kData };

// One row per catalogue entry, in declaration order. The call runs on a
// 4096-byte block whose first and second words are 0 (a valid index with
// indexCount 1) and whose other bytes are 0xEE.
struct CatalogueRow {
  const char* name;
  uint32_t code;
  // Each call gets the same kind of block. Calls that need no block, or that pass a fixed value
  // such as SetWord55(77), ignore it.
  std::function<bool(server&, uint8_t*)> call;
  size_t requestSize;  // body bytes sent
  Reply reply;
  // Stays 0 in status word rows, where it is not compared with anything.
  size_t capacity;  // data replies: largest accepted body
};

// GoogleTest finds this function by its name and prints the row's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const CatalogueRow& row, std::ostream* os) {
  *os << row.name;
}

// The order must match kCommandCatalogue, because the two are compared index by index. Each call
// builds a new vector.
std::vector<CatalogueRow> Catalogue() {
  using S = server;
  // Codes and sizes are written as literals, not taken from the shared constants, so a wrong
  // constant there shows up as a mismatch. Many of the gets send 4 bytes, the index from the first
  // word of the block, while the matching sets send the whole block.
  return {
      {"Reboot", 0xff000011, [](S& s, uint8_t*) { return s.Reboot(); }, 0, Reply::kStatusWord, 0},
      {"Command12", 0xff000012, [](S& s, uint8_t*) { return s.Command12(); }, 0, Reply::kStatusWord,
       0},
      {"GetBlock03", 0xff000003, [](S& s, uint8_t* b) { return s.GetBlock03(b); }, 4, Reply::kData,
       20},
      {"SetBlock04", 0xff000004, [](S& s, uint8_t* b) { return s.SetBlock04(b); }, 20,
       Reply::kStatusWord, 0},
      {"GetBlock07", 0xff000007, [](S& s, uint8_t* b) { return s.GetBlock07(b); }, 4, Reply::kData,
       48},
      {"SetBlock08", 0xff000008, [](S& s, uint8_t* b) { return s.SetBlock08(b); }, 48,
       Reply::kStatusWord, 0},
      {"GetBlock05", 0xff000005, [](S& s, uint8_t* b) { return s.GetBlock05(b); }, 4, Reply::kData,
       24},
      {"SetBlock06", 0xff000006, [](S& s, uint8_t* b) { return s.SetBlock06(b); }, 24,
       Reply::kStatusWord, 0},
      {"GetBlock27", 0xff000027, [](S& s, uint8_t* b) { return s.GetBlock27(b); }, 4, Reply::kData,
       28},
      {"SetBlock28", 0xff000028, [](S& s, uint8_t* b) { return s.SetBlock28(b); }, 28,
       Reply::kStatusWord, 0},
      {"GetBlock33", 0xff000033, [](S& s, uint8_t* b) { return s.GetBlock33(b); }, 4, Reply::kData,
       16},
      {"SetBlock41", 0xff000041, [](S& s, uint8_t* b) { return s.SetBlock41(b); }, 32,
       Reply::kStatusWord, 0},
      {"GetBlock42", 0xff000042, [](S& s, uint8_t* b) { return s.GetBlock42(b); }, 4, Reply::kData,
       8},
      {"SetBlock43", 0xff000043, [](S& s, uint8_t* b) { return s.SetBlock43(b); }, 8,
       Reply::kStatusWord, 0},
      {"GetNetworkConfig", 0xff000049, [](S& s, uint8_t* b) { return s.GetNetworkConfig(b); }, 0,
       Reply::kData, 400},
      {"SetBlock4A", 0xff00004a, [](S& s, uint8_t* b) { return s.SetBlock4A(b); }, 400,
       Reply::kStatusWord, 0},
      {"GetEntryList14", 0xff000014,
       [](S& s, uint8_t* b) {
         // The count of 0 going in does not limit the reply: up to 1344 bytes, which is 16 entries
         // of 84, are accepted into the block.
         EntryList list{0, b};
         return s.GetEntryList14(&list);
       },
       0, Reply::kData, 1344},
      {"SetEntryList17", 0xff000017,
       [](S& s, uint8_t* b) {
         // Three entries of 84 bytes give the 252 body bytes of this row.
         EntryList list{3, b};
         return s.SetEntryList17(&list);
       },
       252, Reply::kStatusWord, 0},
      {"GetBlock18", 0xff000018, [](S& s, uint8_t* b) { return s.GetBlock18(b); }, 1000,
       Reply::kData, 1000},
      {"SetBlock19", 0xff000019, [](S& s, uint8_t* b) { return s.SetBlock19(b); }, 1000,
       Reply::kStatusWord, 0},
      {"GetWord54", 0xff000054,
       [](S& s, uint8_t* b) {
         return WithRecord<int32_t>(b, [&](int32_t* w) { return s.GetWord54(w); });
       },
       0, Reply::kData, 4},
      {"SetWord55", 0xff000055, [](S& s, uint8_t*) { return s.SetWord55(77); }, 4,
       Reply::kStatusWord, 0},
      {"GetDeviceInfo", 0xff00004f, [](S& s, uint8_t* b) { return s.GetDeviceInfo(b); }, 0,
       Reply::kData, 632},
      {"GetDeviceInfoExtended", 0xff00004f,
       [](S& s, uint8_t* b) { return s.GetDeviceInfoExtended(b); }, 0, Reply::kData, 2168},
      {"GetBlock4E", 0xff00004e, [](S& s, uint8_t* b) { return s.GetBlock4E(b); }, 0, Reply::kData,
       512},
      {"GetTime", 0xff000047,
       [](S& s, uint8_t* b) {
         return WithRecord<ClockBlock>(b, [&](ClockBlock* c) { return s.GetTime(c); });
       },
       0, Reply::kData, 16},
      {"SetTime", 0xff000048,
       [](S& s, uint8_t* b) {
         return WithRecord<ClockBlock>(b, [&](ClockBlock* c) { return s.SetTime(c); });
       },
       16, Reply::kStatusWord, 0},
      {"GetBlock5D", 0xff00005d, [](S& s, uint8_t* b) { return s.GetBlock5D(b); }, 4, Reply::kData,
       136},
      {"ExchangeBlock5E", 0xff00005e, [](S& s, uint8_t* b) { return s.ExchangeBlock5E(b); }, 168,
       Reply::kData, 168},
      {"ActOnIndex37", 0xff000037, [](S& s, uint8_t*) { return s.ActOnIndex37(0); }, 4,
       Reply::kStatusWord, 0},
      {"GetBlock5B", 0xff00005b, [](S& s, uint8_t* b) { return s.GetBlock5B(b); }, 4, Reply::kData,
       112},
      {"SetBlock5C", 0xff00005c, [](S& s, uint8_t* b) { return s.SetBlock5C(b); }, 112,
       Reply::kStatusWord, 0},
      {"GetBlock58", 0xff000058, [](S& s, uint8_t* b) { return s.GetBlock58(b); }, 4, Reply::kData,
       140},
      {"SetBlock59", 0xff000059, [](S& s, uint8_t* b) { return s.SetBlock59(b); }, 140,
       Reply::kStatusWord, 0},
      {"GetBlock5A", 0xff00005a, [](S& s, uint8_t* b) { return s.GetBlock5A(b, 300); }, 0,
       Reply::kData, 300},
      {"SetMac", 0xff001011,
       [](S& s, uint8_t* b) {
         return WithRecord<MacRequest>(b, [&](MacRequest* r) { return s.SetMac(r); });
       },
       64, Reply::kStatusWord, 0},
      {"SetSerialNumber", 0xff001000,
       [](S& s, uint8_t* b) {
         return WithRecord<SerialNumberRequest>(
             b, [&](SerialNumberRequest* r) { return s.SetSerialNumber(r); });
       },
       64, Reply::kStatusWord, 0},
      {"Command1D", 0xff00001d, [](S& s, uint8_t*) { return s.Command1D(); }, 0, Reply::kData, 4},
      {"GetBlock1062", 0xff001062, [](S& s, uint8_t* b) { return s.GetBlock1062(b); }, 0,
       Reply::kData, 37},
      {"SetBlock1063", 0xff001063, [](S& s, uint8_t* b) { return s.SetBlock1063(b); }, 37,
       Reply::kStatusWord, 0},
      {"CorrectBadPixels", 0xff001052, [](S& s, uint8_t*) { return s.CorrectBadPixels(); }, 0,
       Reply::kStatusWord, 0},
      {"SetModel", 0xff001045,
       [](S& s, uint8_t* b) {
         return WithRecord<ModelRequest>(b, [&](ModelRequest* r) { return s.SetModel(r); });
       },
       96, Reply::kStatusWord, 0},
      {"ControlLens", 0xff001065,
       [](S& s, uint8_t* b) {
         return WithRecord<LensCommand>(b, [&](LensCommand* c) { return s.ControlLens(c); });
       },
       68, Reply::kStatusWord, 0},
      {"ResetBackFocus", 0xff001066, [](S& s, uint8_t*) { return s.ResetBackFocus(); }, 0,
       Reply::kStatusWord, 0},
      {"SetBackFocusTest", 0xff001101,
       [](S& s, uint8_t* b) {
         // The body has 33 bytes, which is not a multiple of 4, so padding sent along with it
         // would show in the body length.
         return WithRecord<FocusTestCommand>(
             b, [&](FocusTestCommand* c) { return s.SetBackFocusTest(c); });
       },
       33, Reply::kStatusWord, 0},
      {"GetCameraType", 0xff001081,
       [](S& s, uint8_t* b) {
         // The request is just the first word of the record, 4 bytes, while the reply may fill all
         // 1448.
         return WithRecord<CameraTypeBlock>(b,
                                            [&](CameraTypeBlock* c) { return s.GetCameraType(c); });
       },
       4, Reply::kData, 1448},
      {"SetCameraType", 0xff001082,
       [](S& s, uint8_t* b) {
         return WithRecord<CameraTypeBlock>(b,
                                            [&](CameraTypeBlock* c) { return s.SetCameraType(c); });
       },
       1448, Reply::kStatusWord, 0},
  };
}

// Returns the same bytes each time, so the tests also use a fresh copy as the expected value of an
// untouched block. The size of 4096 leaves room behind the largest capacity in the table, 2168, so
// the byte just past a reply can be read.
Bytes StartBlock() {
  Bytes block(4096, 0xEE);
  std::memset(block.data(), 0, 8);  // index 0 in the first and the second word
  return block;
}

class CatalogueTest : public ::testing::TestWithParam<CatalogueRow> {};

// Counts rows, not codes: GetDeviceInfo and GetDeviceInfoExtended share 0xff00004f and differ in
// the size of the reply they accept.
TEST(CatalogueListTest, HasAllCommands) {
  EXPECT_EQ(Catalogue().size(), 47u);
}

// The shared catalogue, which server and the simulated devices read, agrees
// with the literal codes and sizes of the table above, row by row.
TEST(CatalogueListTest, SharedCatalogueMatchesLiteralTable) {
  const std::vector<CatalogueRow> rows = Catalogue();
  // Must stop the test on a mismatch, because the loop uses one index for both tables.
  ASSERT_EQ(rows.size(), std::size(kCommandCatalogue));
  for (size_t i = 0; i < rows.size(); ++i) {
    const CatalogueRow& row = rows[i];
    const CommandSpec& catalogued = kCommandCatalogue[i];
    EXPECT_EQ(catalogued.name, row.name);
    EXPECT_EQ(catalogued.code, row.code) << row.name;
    // Compares two truth values, so it fails both when a status word command is catalogued as
    // something else and the other way round. Command1D counts as data here: it succeeds whatever
    // its status word says.
    EXPECT_EQ(catalogued.success == Success::kStatusWordZero, row.reply == Reply::kStatusWord)
        << row.name;
    // GetBlock5A's capacity is the caller's; SetEntryList17 sends as many
    // entries as the list holds, up to the catalogue's size.
    if (row.reply == Reply::kData && catalogued.replyCapacity != 0) {
      EXPECT_EQ(catalogued.replyCapacity, row.capacity) << row.name;
    }
    if (catalogued.shape == CommandShape::kEntryList) {
      // The catalogue holds the maximum, 16 x 84 = 1344 bytes, while the literal row sends three
      // entries, 252 bytes. The two sizes cannot be compared directly.
      EXPECT_EQ(catalogued.requestSize, 16u * 84u) << row.name;
    } else {
      EXPECT_EQ(catalogued.requestSize, row.requestSize) << row.name;
    }
    // CorrectBadPixels must have the long reply wait and no other row may have it.
    EXPECT_EQ(catalogued.wait == ReplyWait::kLongReply, std::string(row.name) == "CorrectBadPixels")
        << row.name;
  }
}

// Accepted reply: the command's code reaches the peer with its body size,
// and data lands at the start of the caller's block.
TEST_P(CatalogueTest, SendsCodeAndAcceptsItsReply) {
  const CatalogueRow& row = GetParam();
  Bytes block = StartBlock();
  // The body has exactly the capacity, the largest size that must still be accepted. In status
  // word rows the capacity is 0 and this stays empty.
  const Bytes data = Pattern(row.capacity, 5);
  const Bytes reply = row.reply == Reply::kStatusWord ? StatusWordReply(row.code, 0)
                                                      : ControlMessage(row.code, data);
  // The block is captured by reference, so what the command writes can be checked after the
  // exchange.
  Exchange exchange = RunCommand([&](server& s) { return row.call(s, block.data()); }, reply);
  EXPECT_TRUE(exchange.result);
  EXPECT_TRUE(exchange.peerCompleted);
  ASSERT_EQ(exchange.requests.size(), 1u);
  EXPECT_EQ(exchange.requests[0].header.command, row.code);
  // The length announced in the header and the bytes that arrived are checked separately, so a
  // header that disagrees with its body is noticed.
  EXPECT_EQ(exchange.requests[0].header.bodyLength, row.requestSize);
  EXPECT_EQ(exchange.requests[0].body.size(), row.requestSize);
  EXPECT_EQ(exchange.strayBytes, 0u);
  // Command1D takes no block, so its accepted reply has nowhere to be copied to.
  if (row.reply == Reply::kData && std::string(row.name) != "Command1D") {
    EXPECT_EQ(Bytes(block.begin(), block.begin() + row.capacity), data);
    // The byte just behind the reply must keep its start value. Comparing with StartBlock() and
    // not with 0xEE matters for GetWord54: its capacity is 4, and byte 4 belongs to the second
    // word, which is 0.
    EXPECT_EQ(block[row.capacity], StartBlock()[row.capacity]);
  }
}

// Refused reply: a status word of 1 for sets and actions, a body one byte
// over the capacity for the others.
TEST_P(CatalogueTest, RefusesStatusOneOrOversizedReply) {
  const CatalogueRow& row = GetParam();
  Bytes block = StartBlock();
  // For GetBlock03 this means 21 bytes against a capacity of 20.
  const Bytes reply = row.reply == Reply::kStatusWord
                          ? StatusWordReply(row.code, 1)
                          : ControlMessage(row.code, Pattern(row.capacity + 1, 5));
  Exchange exchange = RunCommand([&](server& s) { return row.call(s, block.data()); }, reply);
  EXPECT_FALSE(exchange.result);
  EXPECT_TRUE(exchange.peerCompleted);
  if (row.reply == Reply::kData) {
    // The last byte that would fit is still the old one, so an oversized body must be refused
    // without copying its first part. Data rows have a capacity of at least 4, so the index is
    // valid.
    EXPECT_EQ(block[row.capacity - 1], StartBlock()[row.capacity - 1]);
  }
}

// The row name becomes part of the test name, so it must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Commands, CatalogueTest, ::testing::ValuesIn(Catalogue()),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that was connected and then disconnected puts nothing on the wire.
TEST(NotConnectedTest, EveryCommandFailsSendingNothing) {
  ScriptedPeer peer;
  // The script has one login and then waits for the connection to close. A command that still
  // reached the peer would show up as bytes before that close.
  peer.Accept().Answer(LoginAccepted(MakeSummary(1))).AwaitClose();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  // The second server object is not connected at any point, so both ways of being without a
  // connection are covered.
  auto never = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  ASSERT_TRUE(connection->Connect());
  connection->Disconnect();
  for (const CatalogueRow& row : Catalogue()) {
    // A fresh block for each row, so that a change made by one command cannot hide in the next
    // comparison.
    Bytes block = StartBlock();
    EXPECT_FALSE(row.call(*connection, block.data())) << row.name;
    EXPECT_FALSE(row.call(*never, block.data())) << row.name;
    // A refused call must leave the block as it was. Rows that go through WithRecord copy their
    // record back, so here the record itself must be unchanged.
    EXPECT_EQ(block, StartBlock()) << row.name;
  }
  // Waits for the script to end before its results are read.
  EXPECT_TRUE(peer.Finish());
  EXPECT_EQ(peer.BytesBeforeClose(), 0u);
  // No command may open a connection of its own to get its request through.
  EXPECT_FALSE(peer.HasPendingConnection());
}

// Rows with exact request bytes and results.
struct DetailRow {
  const char* name;
  // The test works on a copy, so this stays available as the expected value when nothing may
  // change.
  Bytes block;  // the caller's block before the call
  std::function<bool(server&, uint8_t*)> call;
  std::optional<uint32_t> code;  // none: nothing may be sent
  Bytes request;                 // expected body
  // Not used in rows without a code, where the peer is given no reply to send.
  Bytes reply;                   // what the peer answers
  bool result;
  // Independent of the result: GetHeaderStatusCopiesBodyAndFails expects false and still a changed
  // block.
  std::optional<Bytes> blockAfter;  // none: unchanged
  // An index is accepted from 0 up to indexCount - 1. With a count of 2, index 1 is sent and index
  // 2 is refused before anything goes out.
  int32_t indexCount = 1;
};

void PrintTo(const DetailRow& row, std::ostream* os) {
  *os << row.name;
}

// Writes the words from offset 0 and leaves the rest 0: Words({7, 0}, 1000) is a body of 1000
// bytes that starts with 7 and 0. The size must be at least 4 bytes per word, as the copy is not
// checked against it.
Bytes Words(std::initializer_list<int32_t> words, size_t size) {
  Bytes bytes(size, 0);
  size_t offset = 0;
  for (int32_t word : words) {
    std::memcpy(bytes.data() + offset, &word, 4);
    offset += 4;
  }
  return bytes;
}

// Replaces the first words and keeps the bytes after them. The argument is taken by value, so the
// caller's bytes stay as they are. It needs at least 4 bytes per word.
Bytes WithWords(Bytes bytes, std::initializer_list<int32_t> words) {
  size_t offset = 0;
  for (int32_t word : words) {
    std::memcpy(bytes.data() + offset, &word, 4);
    offset += 4;
  }
  return bytes;
}

// Gives the block expected after a reply shorter than the block: the received bytes at the start,
// the old ones behind. start must not be longer than bytes, since the copy does not grow the
// target.
Bytes Overwrite(Bytes bytes, const Bytes& start) {
  std::copy(start.begin(), start.end(), bytes.begin());
  return bytes;
}

// Rows come in pairs where a limit is tested: one just inside that is sent, one just outside that
// is refused. GetBlock5A is called with a capacity of 10, so a reply of 10 bytes is accepted and
// one of 11 refused. Refusals by index or null pointer carry no code, refusals by reply do,
// because there the request has already gone out.
std::vector<DetailRow> Details() {
  using S = server;
  // Index 0 in the first word and a pattern behind it, so a set that sends the wrong part of the
  // block is noticed.
  const Bytes filled20 = WithWords(Pattern(20, 100), {0});
  // The first word is 7, which would be out of range as an index. GetBlock18 and SetBlock19 accept
  // it because they check the second word, which is 0 here.
  const Bytes filled1000 = WithWords(Bytes(1000, 0xEE), {7, 0});
  // 2168 bytes fit GetDeviceInfoExtended but not GetDeviceInfo with its 632. The same reply to the
  // same code is therefore used for one row that succeeds and one that fails.
  const Bytes extendedInfo = Pattern(2168, 1);
  // In rows that expect a failure with a code, the reply is at fault: an empty body, a header
  // status other than 0, a reply to another code, or a status word of 7. An empty body fails a
  // set, which needs its status word, but is accepted by GetNetworkConfig, which then leaves the
  // destination alone.
  return {
      {"IndexedGetSendsIndex", filled20, [](S& s, uint8_t* b) { return s.GetBlock03(b); },
       0xff000003, Words({0}, 4), ControlMessage(0xff000003, Pattern(20, 40)), true,
       Pattern(20, 40)},
      {"IndexedGetIndexOneOfTwo", WithWords(filled20, {1}),
       [](S& s, uint8_t* b) { return s.GetBlock03(b); }, 0xff000003, Words({1}, 4),
       ControlMessage(0xff000003, Pattern(8, 40)), true,
       Overwrite(WithWords(filled20, {1}), Pattern(8, 40)), 2},
      {"IndexedGetNegativeIndex",
       WithWords(filled20, {-1}),
       [](S& s, uint8_t* b) { return s.GetBlock03(b); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"IndexedGetIndexEqualsCount",
       WithWords(filled20, {1}),
       [](S& s, uint8_t* b) { return s.GetBlock03(b); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"IndexedSetIndexEqualsCount",
       WithWords(filled20, {2}),
       [](S& s, uint8_t* b) { return s.SetBlock04(b); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt,
       2},
      {"IndexedSetSendsWholeBlock", filled20, [](S& s, uint8_t* b) { return s.SetBlock04(b); },
       0xff000004, filled20, StatusWordReply(0xff000004, 0), true, std::nullopt},
      {"SetEmptyReplyBodyRefused", filled20, [](S& s, uint8_t* b) { return s.SetBlock04(b); },
       0xff000004, filled20, ControlMessage(0xff000004), false, std::nullopt},
      {"SetHeaderStatusRefused", filled20, [](S& s, uint8_t* b) { return s.SetBlock04(b); },
       0xff000004, filled20, StatusWordReply(0xff000004, 0, 2), false, std::nullopt},
      {"SetOtherCodeRefused", filled20, [](S& s, uint8_t* b) { return s.SetBlock04(b); },
       0xff000004, filled20, StatusWordReply(0xff000008, 0), false, std::nullopt},
      {"SetBlock19ChecksSecondWord", WithWords(filled1000, {-1, 0}),
       [](S& s, uint8_t* b) { return s.SetBlock19(b); }, 0xff000019, WithWords(filled1000, {-1, 0}),
       StatusWordReply(0xff000019, 0), true, std::nullopt},
      {"SetBlock19SecondWordOutOfRange",
       WithWords(filled1000, {0, 1}),
       [](S& s, uint8_t* b) { return s.SetBlock19(b); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"GetBlock18RequestLayout", filled1000, [](S& s, uint8_t* b) { return s.GetBlock18(b); },
       0xff000018, Words({7, 0}, 1000), ControlMessage(0xff000018, Pattern(30, 3)), true,
       Overwrite(filled1000, Pattern(30, 3))},
      {"GetBlock18SecondWordOutOfRange",
       WithWords(filled1000, {0, -1}),
       [](S& s, uint8_t* b) { return s.GetBlock18(b); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"GetHeaderStatusCopiesBodyAndFails",
       Bytes(400, 0xEE),
       [](S& s, uint8_t* b) { return s.GetNetworkConfig(b); },
       0xff000049,
       {},
       ControlMessage(0xff000049, Pattern(10), 1),
       false,
       Overwrite(Bytes(400, 0xEE), Pattern(10))},
      {"GetEmptyReplyLeavesDestination",
       Bytes(400, 0xEE),
       [](S& s, uint8_t* b) { return s.GetNetworkConfig(b); },
       0xff000049,
       {},
       ControlMessage(0xff000049),
       true,
       std::nullopt},
      {"GetNullDestination",
       {},
       [](S& s, uint8_t*) { return s.GetNetworkConfig(nullptr); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"SetNullBlock",
       {},
       [](S& s, uint8_t*) { return s.SetTime(nullptr); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"GetDeviceInfoRefusesExtendedReply",
       Bytes(2168, 0),
       [](S& s, uint8_t* b) { return s.GetDeviceInfo(b); },
       0xff00004f,
       {},
       ControlMessage(0xff00004f, extendedInfo),
       false,
       std::nullopt},
      {"GetDeviceInfoExtendedAcceptsIt",
       Bytes(2168, 0),
       [](S& s, uint8_t* b) { return s.GetDeviceInfoExtended(b); },
       0xff00004f,
       {},
       ControlMessage(0xff00004f, extendedInfo),
       true,
       extendedInfo},
      {"Command1DIgnoresStatusWord",
       {},
       [](S& s, uint8_t*) { return s.Command1D(); },
       0xff00001d,
       {},
       StatusWordReply(0xff00001d, 7),
       true,
       std::nullopt},
      {"Command1DHeaderStatusRefused",
       {},
       [](S& s, uint8_t*) { return s.Command1D(); },
       0xff00001d,
       {},
       StatusWordReply(0xff00001d, 0, 1),
       false,
       std::nullopt},
      {"ActionStatusWord7Refused",
       {},
       [](S& s, uint8_t*) { return s.Reboot(); },
       0xff000011,
       {},
       StatusWordReply(0xff000011, 7),
       false,
       std::nullopt},
      {"SetWord55SendsValue",
       {},
       [](S& s, uint8_t*) { return s.SetWord55(-123456); },
       0xff000055,
       Words({-123456}, 4),
       StatusWordReply(0xff000055, 0),
       true,
       std::nullopt},
      {"ActOnIndex37SendsIndex",
       {},
       [](S& s, uint8_t*) { return s.ActOnIndex37(2); },
       0xff000037,
       Words({2}, 4),
       StatusWordReply(0xff000037, 0),
       true,
       std::nullopt,
       3},
      {"ActOnIndex37IndexEqualsCount",
       {},
       [](S& s, uint8_t*) { return s.ActOnIndex37(3); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt,
       3},
      {"ExchangeBlock5EWritesBack", WithWords(Pattern(168, 60), {0}),
       [](S& s, uint8_t* b) { return s.ExchangeBlock5E(b); }, 0xff00005e,
       WithWords(Pattern(168, 60), {0}), ControlMessage(0xff00005e, Pattern(12, 9)), true,
       Overwrite(WithWords(Pattern(168, 60), {0}), Pattern(12, 9))},
      {"ExchangeBlock5ENegativeIndex",
       WithWords(Pattern(168, 60), {-1}),
       [](S& s, uint8_t* b) { return s.ExchangeBlock5E(b); },
       std::nullopt,
       {},
       {},
       false,
       std::nullopt},
      {"GetCameraTypeSendsFirstWord", WithWords(Bytes(1448, 0xEE), {42}),
       [](S& s, uint8_t* b) {
         // Only the word 42 is sent. The reply of 8 bytes replaces that word and the next one, and
         // the other 1440 bytes stay 0xEE.
         return WithRecord<CameraTypeBlock>(b,
                                            [&](CameraTypeBlock* c) { return s.GetCameraType(c); });
       },
       0xff001081, Words({42}, 4), ControlMessage(0xff001081, Pattern(8, 1)), true,
       Overwrite(WithWords(Bytes(1448, 0xEE), {42}), Pattern(8, 1))},
      {"SetTimeSendsClock", Words({0x00020000 | 2024, 0x00170003, 0x002a0011, 0x01f40009}, 16),
       [](S& s, uint8_t* b) {
         // Each word holds two 16-bit values, the first one in the low half: 0x00020000 | 2024 is
         // 2024 followed by 2. The body must be the same 16 bytes as the block.
         return WithRecord<ClockBlock>(b, [&](ClockBlock* c) { return s.SetTime(c); });
       },
       0xff000048, Words({0x00020000 | 2024, 0x00170003, 0x002a0011, 0x01f40009}, 16),
       StatusWordReply(0xff000048, 0), true, std::nullopt},
      {"GetBlock5AOwnCapacity",
       Bytes(16, 0xEE),
       [](S& s, uint8_t* b) { return s.GetBlock5A(b, 10); },
       0xff00005a,
       {},
       ControlMessage(0xff00005a, Pattern(10)),
       true,
       Overwrite(Bytes(16, 0xEE), Pattern(10))},
      {"GetBlock5AOverOwnCapacity",
       Bytes(16, 0xEE),
       [](S& s, uint8_t* b) { return s.GetBlock5A(b, 10); },
       0xff00005a,
       {},
       ControlMessage(0xff00005a, Pattern(11)),
       false,
       std::nullopt},
  };
}

class CommandDetailTest : public ::testing::TestWithParam<DetailRow> {};

TEST_P(CommandDetailTest, RequestAndResult) {
  const DetailRow& row = GetParam();
  // A copy, because row.block is needed again below as the value to compare with.
  Bytes block = row.block;
  std::optional<Bytes> reply;
  // Without a code no reply is set, so the peer does not wait for a request that must not come.
  if (row.code) reply = row.reply;
  Exchange exchange =
      RunCommand([&](server& s) { return row.call(s, block.data()); }, reply, row.indexCount);
  EXPECT_EQ(exchange.result, row.result);
  EXPECT_TRUE(exchange.peerCompleted);
  EXPECT_EQ(exchange.strayBytes, 0u);  // nothing beyond the expected request
  if (row.code) {
    // Stops here when the number of requests is wrong, since the next lines read the first one.
    ASSERT_EQ(exchange.requests.size(), 1u);
    EXPECT_EQ(exchange.requests[0].header.command, *row.code);
    EXPECT_EQ(exchange.requests[0].body, row.request);
  } else {
    EXPECT_TRUE(exchange.requests.empty());
  }
  // Checked for refused calls too, so a command that spoils the caller's block before refusing it
  // is noticed.
  EXPECT_EQ(block, row.blockAfter ? *row.blockAfter : row.block);
}

INSTANTIATE_TEST_SUITE_P(Details, CommandDetailTest, ::testing::ValuesIn(Details()),
                         [](const auto& info) { return std::string(info.param.name); });

// 170 bytes are two entries of 84 and 2 bytes more. The count becomes 170 / 84 = 2, rounded down,
// while all 170 bytes are copied. The 5 that was in the list before is replaced.
TEST(EntryListTest, GetCopiesReceivedBytesAndCountsWholeEntries) {
  Bytes storage(1344, 0xEE);
  EntryList list{5, storage.data()};
  Exchange exchange = RunCommand([&](server& s) { return s.GetEntryList14(&list); },
                                 ControlMessage(kCmdGetEntryList14, Pattern(170, 2)));
  EXPECT_TRUE(exchange.result);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 170), Pattern(170, 2));
  // The first byte behind the received ones must be untouched.
  EXPECT_EQ(storage[170], 0xEE);
}

// 1345 is one byte over the 16 x 84 = 1344 that fit. Neither the count of 5 nor the storage may
// change, so the size has to be checked before anything is written.
TEST(EntryListTest, GetOverLimitLeavesListUnchanged) {
  // As large as the reply, so that even a copy of the whole body would stay inside the test's own
  // memory and show up in the comparison.
  Bytes storage(1345, 0xEE);
  EntryList list{5, storage.data()};
  Exchange exchange = RunCommand([&](server& s) { return s.GetEntryList14(&list); },
                                 ControlMessage(kCmdGetEntryList14, Pattern(1345, 2)));
  EXPECT_FALSE(exchange.result);
  EXPECT_EQ(list.count, 5);
  EXPECT_EQ(storage, Bytes(1345, 0xEE));
}

// An empty list is a valid request: it goes out with a body length of 0 and still needs its status
// word of 0 to succeed. It is not refused the way a negative count is.
TEST(EntryListTest, SetWithCountZeroSendsHeaderOnly) {
  Bytes storage(1344, 0xEE);
  EntryList list{0, storage.data()};
  Exchange exchange = RunCommand([&](server& s) { return s.SetEntryList17(&list); },
                                 StatusWordReply(kCmdSetEntryList17, 0));
  EXPECT_TRUE(exchange.result);
  ASSERT_EQ(exchange.requests.size(), 1u);
  EXPECT_EQ(exchange.requests[0].header.bodyLength, 0u);
  EXPECT_EQ(exchange.strayBytes, 0u);
}

// The body length follows the count and not the size of the storage: two entries give 2 x 84 = 168
// bytes out of 1344.
TEST(EntryListTest, SetSendsCountEntriesAndRefusesNegativeCount) {
  Bytes storage = Pattern(1344, 1);
  EntryList two{2, storage.data()};
  Exchange exchange = RunCommand([&](server& s) { return s.SetEntryList17(&two); },
                                 StatusWordReply(kCmdSetEntryList17, 0));
  EXPECT_TRUE(exchange.result);
  ASSERT_EQ(exchange.requests.size(), 1u);
  EXPECT_EQ(exchange.requests[0].body, Bytes(storage.begin(), storage.begin() + 168));

  EntryList negative{-1, storage.data()};
  // A count of -1 must be refused before sending, so the peer gets no reply to give. The result
  // replaces the earlier exchange, so the checks below see this call alone.
  exchange = RunCommand([&](server& s) { return s.SetEntryList17(&negative); }, std::nullopt);
  EXPECT_FALSE(exchange.result);
  EXPECT_TRUE(exchange.requests.empty());
  EXPECT_EQ(exchange.strayBytes, 0u);
}

}  // namespace
}  // namespace brenlow::testing
