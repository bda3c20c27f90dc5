// A row from a record line: the columns, the bound on kept lines, reading a
// line back at its offset, the hex view; the curl command's quoting.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "RecordLines.h"
#include "notifications/CurlCommand.h"
#include "notifications/Limits.h"
#include "notifications/NotificationRow.h"
#include "records/RecordTime.h"

namespace merrowin::notifications::test {
namespace {

// Checks the path from one line of a record file to what the window shows. Lines come from
// MakeLine and MakePostbackLine, are parsed by RowFromRecordLine, RowsFromRecordFile or
// DetailFromRecordLine, and the resulting fields are compared with literal text, so a changed
// wording shows up here. Tests that need a real file write one in the temporary directory under a
// name with the process id, so parallel runs do not collide, and remove it at the end. The last
// two tests check the hex view and the shell quoting on plain strings.
struct TColumnsCase {
  const char* Rule;
  TLineShape Shape;
  TVerdict Verdict;
  std::string ValidationWord;
  TForwardState Forward;
  std::string ForwardText;
  std::string Amount;
  std::string Currency;
};

TLineShape With(std::optional<std::string> answer, std::optional<std::string> error,
                std::optional<relay::TExchangeOutcome> forward = std::nullopt, std::string body = TLineShape{}.Body) {
  TLineShape s;
  s.Answer = std::move(answer);
  s.Error = std::move(error);
  s.Forward = std::move(forward);
  s.Body = std::move(body);
  return s;
}

TEST(NotificationRow, ColumnsFollowTheRecord) {
  // Some texts are derived, not copied. The error "Error encountered during POST: HTTP/1.1 500
  // Internal Server Error" loses its prefix and becomes "Failed: HTTP/1.1 500 Internal Server
  // Error"; the forward's "HTTP/1.1 500 Oops" loses the version and becomes "500 Oops". With
  // payment_gross=5.00 and no mc_gross the amount is 5.00, and the currency stays empty because
  // the body has no mc_currency.
  const TColumnsCase cases[] = {
      {"VerifiedAnswerIsVerified", With("VERIFIED", std::nullopt), TVerdict::Verified, "VERIFIED", TForwardState::None,
       "", "19.95", "EUR"},
      {"InvalidAnswerIsInvalid", With("INVALID", std::nullopt), TVerdict::Invalid, "INVALID", TForwardState::None, "",
       "19.95", "EUR"},
      {"OtherAnswerShownAsItCame", With("MAYBE", std::nullopt), TVerdict::OtherAnswer, "MAYBE", TForwardState::None, "",
       "19.95", "EUR"},
      {"ErrorIsFailedWithItsText", With(std::nullopt, "Socket Error # 10061"), TVerdict::Failed,
       "Failed: Socket Error # 10061", TForwardState::None, "", "19.95", "EUR"},
      {"ErrorWordWithoutTheFailuresCommonPrefix",
       With(std::nullopt, "Error encountered during POST: HTTP/1.1 500 Internal Server Error"), TVerdict::Failed,
       "Failed: HTTP/1.1 500 Internal Server Error", TForwardState::None, "", "19.95", "EUR"},
      {"Forward2xx", With("VERIFIED", std::nullopt, Answered("HTTP/1.1 200 OK")), TVerdict::Verified, "VERIFIED",
       TForwardState::Answered2xx, "200 OK", "19.95", "EUR"},
      {"Forward500IsNotOk", With("VERIFIED", std::nullopt, Answered("HTTP/1.1 500 Oops")), TVerdict::Verified,
       "VERIFIED", TForwardState::AnsweredOther, "500 Oops", "19.95", "EUR"},
      {"ForwardRefusedIsFailed", With("VERIFIED", std::nullopt, Refused()), TVerdict::Verified, "VERIFIED",
       TForwardState::Failed, "failed: Connection refused", "19.95", "EUR"},
      {"PaymentGrossWithoutMcGross", With("VERIFIED", std::nullopt, std::nullopt, "payment_gross=5.00&txn_id=X"),
       TVerdict::Verified, "VERIFIED", TForwardState::None, "", "5.00", ""},
  };
  for (const TColumnsCase& c : cases) {
    SCOPED_TRACE(c.Rule);
    // The 7 is an arbitrary offset. It must come back unchanged in FileOffset, since the function
    // gets just the text and cannot find out where the line lay.
    auto row = RowFromRecordLine(MakeLine(c.Shape), 7);
    ASSERT_TRUE(row) << row.Error();
    EXPECT_EQ(row->Received, "2025-12-24T09:15:02.123Z");
    EXPECT_EQ(row->Peer, "127.0.0.1:40000");
    EXPECT_EQ(row->Verdict, c.Verdict);
    // VerdictWord takes the text as well as the verdict, because OtherAnswer and Failed can be
    // worded only from what came, such as MAYBE.
    EXPECT_EQ(VerdictWord(row->Verdict, row->ValidationText), c.ValidationWord);
    EXPECT_EQ(row->Forward, c.Forward);
    EXPECT_EQ(row->ForwardText, c.ForwardText);
    EXPECT_EQ(row->Amount, c.Amount);
    EXPECT_EQ(row->Currency, c.Currency);
    EXPECT_EQ(row->FileOffset, std::optional<std::uint64_t>(7));
    EXPECT_FALSE(row->LineDropped);
    EXPECT_EQ(row->Line + "\n", MakeLine(c.Shape));
  }
}

TEST(NotificationRow, TxnFieldsAndResendMark) {
  // One index shared by both MakeLine calls is what lets the second record name the first; with a
  // fresh index per line neither would be a resend.
  records::TResendIndex index;
  TLineShape s;
  s.Body = "txn_type=web_accept&txn_id=ABC&payment_status=Pending&ipn_track_id=k1";
  const auto first = RowFromRecordLine(MakeLine(s, &index), std::nullopt);
  // The second record is received at 09:15:03.123Z, so ResendOf cannot be mistaken for the row's
  // own time.
  s.At += std::chrono::milliseconds(1000);
  const auto again = RowFromRecordLine(MakeLine(s, &index), std::nullopt);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->TxnType, "web_accept");
  EXPECT_EQ(first->TxnId, "ABC");
  EXPECT_EQ(first->PaymentStatus, "Pending");
  EXPECT_EQ(ResendMark(*first), "");
  EXPECT_EQ(again->ResendOf, "2025-12-24T09:15:02.123Z");
  EXPECT_EQ(ResendMark(*again), "\u21BB 2025-12-24T09:15:02.123Z");
}

TEST(NotificationRow, HaystackHoldsBodyAndDecodedValuesFolded) {
  TLineShape s;
  // In windows-1252 %E9 is a single accented letter, and %2B and %40 are a plus and an at sign.
  // The decoded values thus differ from the raw body, and a hit below tells which of the two was
  // found.
  s.Body = "first_name=Ren%E9e&payer_email=Buyer%2BX%40example.com&charset=windows-1252";
  const auto row = RowFromRecordLine(MakeLine(s), std::nullopt);
  ASSERT_TRUE(row);
  EXPECT_NE(row->Haystack.find("ren%e9e"), std::string::npos);  // body as received
  // The literal is split because a hex escape takes as many hex digits as follow, and the e after
  // A9 would be read as part of it.
  EXPECT_NE(row->Haystack.find("ren\xC3\xA9"
                               "e"),
            std::string::npos);  // decoded value, UTF-8
  EXPECT_NE(row->Haystack.find("buyer+x@example.com"), std::string::npos);
  // The name does occur in the raw body, but followed by an equals sign; the line feed makes this
  // search for a name listed on its own.
  EXPECT_EQ(row->Haystack.find("payer_email\n"), std::string::npos);  // names are not values
}

TEST(NotificationRow, NotARecordFails) {
  // In order: an empty line, text that is not JSON, JSON that is no object, an object without
  // received, and a received that is a number instead of a string.
  for (const char* line : {"", "not json", "[1,2]", "{\"peer\":\"x\"}", "{\"received\":5}"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(RowFromRecordLine(line, std::nullopt));
  }
}

TEST(NotificationRow, LineAboveTheBoundIsDroppedButColumnsStay) {
  TLineShape s;
  s.Body = "txn_id=BIG&mc_gross=1.00&pad=" + std::string(kMaxKeptLineBytes, 'a');
  const std::string line = MakeLine(s);
  const auto row = RowFromRecordLine(line, 123);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->LineDropped);
  EXPECT_TRUE(row->Line.empty());
  EXPECT_TRUE(row->Haystack.empty());
  // LineBytes still tells the size of the dropped line, without the line feed that MakeLine puts
  // at the end.
  EXPECT_EQ(row->LineBytes, line.size() - 1);
  EXPECT_EQ(row->TxnId, "BIG");
  // A line of exactly the bound is kept, one byte more is not.
  const std::string head = "{\"received\":\"x\",\"pad\":\"";
  // The 2 stands for the closing quote and brace: head, padding and those two add up to
  // kMaxKeptLineBytes. Taking off 1 instead, as below, gives one byte more.
  const std::string exact = head + std::string(kMaxKeptLineBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxKeptLineBytes);
  // The line feed added here does not count towards the bound. A received of "x" gives a row too,
  // so the format of the time is not checked.
  EXPECT_FALSE(RowFromRecordLine(exact + "\n", std::nullopt)->LineDropped);
  const std::string over = head + std::string(kMaxKeptLineBytes - head.size() - 1, 'a') + "\"}";
  EXPECT_TRUE(RowFromRecordLine(over, std::nullopt)->LineDropped);
}

// Seeding from a record file: the last rows up to the bound, oldest first,
// each with the offset its line is read back from; lines that are no
// notification's record (torn, foreign, a postback's) are passed over.
TEST(NotificationRow, RowsFromRecordFileKeepTheLastUpToTheBound) {
  const auto path = std::filesystem::temp_directory_path() / ("merrowin-seed-" + std::to_string(::getpid()));
  std::vector<std::string> lines;
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 1; i <= 5; ++i) {
      TLineShape s;
      s.Body = "txn_id=S" + std::to_string(i);
      lines.push_back(MakeLine(s));
      out << lines.back();
      // These lines stand in the middle, after S2, so the offsets of the later rows come out right
      // only if the bytes of skipped lines are counted too.
      if (i == 2)
        out << "{\"torn\n"
            << R"({"postback":{"received":"2025-12-24T09:15:03.000Z"}})"
            << "\n";
    }
  }
  // Of the five notifications a bound of 3 leaves S3, S4 and S5, so row i carries the number i + 3
  // and came from lines[i + 2].
  const auto seeded = RowsFromRecordFile(path, 3);
  ASSERT_TRUE(seeded) << seeded.Error();
  const std::deque<TNotificationRow>* rows = &seeded->Rows;
  ASSERT_EQ(rows->size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const TNotificationRow& row = (*rows)[i];
    EXPECT_EQ(row.TxnId, "S" + std::to_string(i + 3));
    ASSERT_TRUE(row.FileOffset);
    EXPECT_EQ(*ReadLineAt(path, *row.FileOffset) + "\n", lines[i + 2]);
    EXPECT_EQ(row.Line + "\n", lines[i + 2]);
  }
  // A bound above the number of notifications gives the five rows and nothing for the two other
  // lines; a bound of 0 is valid and gives no rows.
  EXPECT_EQ(RowsFromRecordFile(path, 100)->Rows.size(), 5U);
  EXPECT_TRUE(RowsFromRecordFile(path, 0)->Rows.empty());
  // Only the lines that start before the given end: what the file held then.
  const auto before = RowsFromRecordFile(path, 100, *(*rows)[1].FileOffset);
  ASSERT_TRUE(before);
  // The end passed in is the offset of S4. That line starts at the end, not before it, so S1, S2
  // and S3 remain.
  ASSERT_EQ(before->Rows.size(), 3U);
  EXPECT_EQ(before->Rows.back().TxnId, "S3");
  std::filesystem::remove(path);
  const auto missing = RowsFromRecordFile(path, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Error(), "No such file or directory");
}

// Seeding reads the postback lines too and attaches each to the row of the
// notification it answers (the same `received`, and the same txn_id when
// two share one); one that matched nothing is counted, one whose row is not
// among those kept is passed over; the last postback's verdict is the
// row's, and every one is counted.
TEST(NotificationRow, SeedingAttachesPostbacksToTheirRows) {
  const auto path = std::filesystem::temp_directory_path() / ("merrowin-seed-pb-" + std::to_string(::getpid()));
  const auto at = [](int s) { return std::chrono::milliseconds(1'766'567'702'123 + 1000 * s); };
  const auto notification = [&](const std::string& txn, int s) {
    TLineShape line;
    line.Body = "txn_id=" + txn;
    line.At = at(s);
    return MakeLine(line);
  };
  const auto of = [&](const std::string& txn, int s) {
    return TPostbackFor::Of(records::Rfc3339Utc(std::chrono::system_clock::time_point(at(s))), txn);
  };
  {
    std::ofstream out(path, std::ios::binary);
    out << notification("GONE", 0) << MakePostbackLine(of("GONE", 0))             // its row goes at the bound
        << notification("A", 1) << notification("B", 2) << notification("B2", 2)  // B and B2: the same time
        << MakePostbackLine(of("B", 2).Differing({"payment_date: \"+\" came back as \"%20\" at byte 9", "x: dropped"}))
        << MakePostbackLine(of("A", 1))      // exact, VERIFIED
        << MakePostbackLine(TPostbackFor{})  // matched nothing
        << MakePostbackLine(of("B2", 2)) << MakePostbackLine(of("B2", 2).Differing({"a: changed"}));
  }
  const auto seeded = RowsFromRecordFile(path, 3);
  ASSERT_TRUE(seeded) << seeded.Error();
  // Just the postback without a received counts here. The one for GONE has its notification in the
  // file, though that row fell out at the bound of 3.
  EXPECT_EQ(seeded->UnmatchedPostbacks, 1U);
  ASSERT_EQ(seeded->Rows.size(), 3U);
  const TNotificationRow& a = seeded->Rows[0];
  const TNotificationRow& b = seeded->Rows[1];
  const TNotificationRow& b2 = seeded->Rows[2];
  EXPECT_EQ(a.TxnId, "A");
  EXPECT_EQ(a.PostbackCount, 1U);
  EXPECT_EQ(a.PostbackVerdict, TVerdict::Verified);
  EXPECT_EQ(PostbackMark(a), "exact, VERIFIED");
  // B and B2 have the same received, so the txn_id alone keeps B2's two postbacks away from this
  // row.
  EXPECT_EQ(b.PostbackCount, 1U);
  EXPECT_EQ(b.PostbackVerdict, TVerdict::Invalid);
  EXPECT_EQ(PostbackMark(b), "2 differences, INVALID");
  ASSERT_EQ(b.Postbacks.size(), 1U);
  EXPECT_EQ(b.Postbacks[0].Differences,
            (std::vector<std::string>{"payment_date: \"+\" came back as \"%20\" at byte 9", "x: dropped"}));
  EXPECT_EQ(b.Postbacks[0].Peer, "127.0.0.1:41000");
  EXPECT_EQ(b2.PostbackCount, 2U);
  EXPECT_EQ(PostbackMark(b2), "1 difference, INVALID (last of 2)");
  ASSERT_EQ(b2.Postbacks.size(), 2U);
  EXPECT_TRUE(b2.Postbacks[0].Exact);
  // With room for every row the first one keeps its postback.
  const auto all = RowsFromRecordFile(path, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Rows.size(), 4U);
  EXPECT_EQ(all->Rows[0].PostbackCount, 1U);
  std::filesystem::remove(path);
}

// A row keeps the details of its last kMaxPostbacksKept postbacks and
// counts every one; each verdict's words.
TEST(NotificationRow, AttachKeepsTheLastPostbacksAndCountsAll) {
  auto row = RowFromRecordLine(MakeLine(TLineShape{}), std::nullopt);
  ASSERT_TRUE(row);
  EXPECT_EQ(PostbackMark(*row), "");
  // Three more than are kept, so the postbacks received as "0", "1" and "2" drop out and "3"
  // becomes the front.
  const std::size_t n = kMaxPostbacksKept + 3;
  for (std::size_t i = 0; i < n; ++i) {
    TRowPostback p;
    p.Received = std::to_string(i);
    p.Answer = "INVALID";
    AttachPostback(*row, p);
  }
  EXPECT_EQ(row->PostbackCount, n);
  ASSERT_EQ(row->Postbacks.size(), kMaxPostbacksKept);
  EXPECT_EQ(row->Postbacks.front().Received, "3");
  EXPECT_EQ(row->Postbacks.back().Received, std::to_string(n - 1));
  // These postbacks are not exact and list no differences, so the words are "not exact" instead of
  // a count. The number in brackets includes the dropped ones.
  EXPECT_EQ(PostbackMark(*row), "not exact, INVALID (last of " + std::to_string(n) + ")");
  const std::pair<TRowPostback, std::string> words[] = {
      {{"t", "p", true, "VERIFIED", {}}, "exact, VERIFIED"},
      {{"t", "p", true, "INVALID", {}}, "exact, INVALID"},
      {{"t", "p", false, "INVALID", {"a"}}, "1 difference, INVALID"},
      {{"t", "p", false, "INVALID", {"a", "b", "c"}}, "3 differences, INVALID"},
  };
  for (const auto& [p, word] : words) EXPECT_EQ(PostbackVerdictText(p), word);
}

TEST(NotificationRow, ReadLineAtGivesTheWholeLineOrFails) {
  const auto path = std::filesystem::temp_directory_path() / ("merrowin-rows-" + std::to_string(::getpid()));
  const std::string a = MakeLine(TLineShape{});
  const std::string b = "{\"received\":\"x\"}\r\n";
  {
    std::ofstream out(path, std::ios::binary);
    out << a << b << "{\"torn";
  }
  EXPECT_EQ(*ReadLineAt(path, 0) + "\n", a);
  EXPECT_EQ(*ReadLineAt(path, a.size()), "{\"received\":\"x\"}");
  EXPECT_FALSE(ReadLineAt(path, a.size() + b.size()));  // no line feed: not whole
  // An offset beyond the end and a file that does not exist fail like the torn line, with a result
  // that tests false and not with an empty text.
  EXPECT_FALSE(ReadLineAt(path, 1'000'000));
  EXPECT_FALSE(ReadLineAt(path.string() + ".missing", 0));
  std::filesystem::remove(path);
}

TEST(NotificationRow, DetailHasEveryPart) {
  TLineShape s;
  s.Body = "payment_date=09%3A15%3A02+Dec+24&charset=utf-8&x=%C3%A9";
  s.Answer = "INVALID";
  s.Forward = Answered("HTTP/1.1 202 Accepted");
  const auto d = DetailFromRecordLine(MakeLine(s));
  ASSERT_TRUE(d);
  // With position 0 rfind can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(d->RequestHead.rfind("POST /ipn HTTP/1.1\r\nHost: 127.0.0.1:82\r\n", 0), 0U);
  EXPECT_EQ(d->ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(d->Body, s.Body);
  EXPECT_EQ(d->Charset, "utf-8");
  EXPECT_TRUE(d->CharsetDeclared);
  ASSERT_EQ(d->Params.size(), 3U);
  EXPECT_EQ(d->Params[0], (std::pair<std::string, std::string>("payment_date", "09:15:02 Dec 24")));
  // Read as utf-8 the bytes C3 A9 are one letter and come out unchanged; read as windows-1252 they
  // would have become two letters.
  EXPECT_EQ(d->Params[2].second, "\xC3\xA9");
  EXPECT_FALSE(d->Hints.empty());  // INVALID and the "+" in a date field
  EXPECT_EQ(d->ValidationSent, s.Body + "&cmd=_notify-validate");
  EXPECT_EQ(d->Answer, std::optional<std::string>("INVALID"));
  EXPECT_EQ(d->ValidationMs, 21);
  EXPECT_NE(d->ForwardText.find("status: 202"), std::string::npos);
  EXPECT_NE(d->ForwardText.find("url: http://127.0.0.1:9000/hook"), std::string::npos);

  TLineShape none;
  none.Body = "a=1";
  const auto dn = DetailFromRecordLine(MakeLine(none));
  EXPECT_EQ(dn->Charset, "windows-1252");
  EXPECT_FALSE(dn->CharsetDeclared);
  EXPECT_TRUE(dn->ForwardText.empty());
}

TEST(NotificationRow, HexViewLines) {
  EXPECT_EQ(HexView(""), "");
  // A full line has room for 16 bytes. The 13 missing ones take three columns each, 39, and one
  // more blank makes 40, so the text column lines up with that of a full line. The control byte 01
  // shows as a dot.
  EXPECT_EQ(HexView("AB\x01"), "00000000  41 42 01" + std::string(13 * 3 + 1, ' ') + "  |AB.|\n");
  const std::string seventeen(17, 'z');
  const std::string hex = HexView(seventeen);
  EXPECT_EQ(hex.substr(hex.find('\n') + 1, 9), "00000010 ");
  EXPECT_EQ(std::count(hex.begin(), hex.end(), '\n'), 2);
}

TEST(CurlCommand, PrintfFormatEscapes) {
  // The result is a format for printf, so a percent sign is doubled. Octal escapes have three
  // digits: in \0121 the escape ends after 012 and the 1 stays a digit. A dash is escaped only at
  // the start, where printf would take it for an option. The length given in the NUL case keeps
  // the string from ending at its first byte.
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"PrintableStandsAsItself", {"a=1&b=x+y", "a=1&b=x+y"}},
      {"PercentDoubled", {"a=%2B", "a=%%2B"}},
      {"QuoteAndBackslashOctal", {"'\\", "\\047\\134"}},
      {"NulAndHighBytesOctal", {std::string("\0\xFF", 2), "\\000\\377"}},
      {"DigitAfterEscapeStaysADigit", {"\n1", "\\0121"}},
      {"LeadingDashIsNoOption", {"-n", "\\055n"}},
      {"LaterDashStays", {"a-b", "a-b"}},
  };
  for (const auto& [rule, io] : cases) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(PrintfFormat(io.first), io.second);
  }
  // Within single quotes the shell knows no escape, so the quoting is closed, an escaped quote is
  // added, and the quoting is opened again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace merrowin::notifications::test
