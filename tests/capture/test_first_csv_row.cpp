#include "capture/first_csv_row.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora {
namespace {

using namespace std::string_literals;

struct RowCase {
    const char* name;
    std::string text;
    CsvRecord record;
};

void expect_rows(std::initializer_list<RowCase> cases) {
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_csv_row(c.text), c.record);
    }
}

TEST(FirstCsvRow, ReadsHeaderAndFirstDataRow) {
    expect_rows({
        {"plain", "snapshotid,status\nabc,final", {{"snapshotid", "abc"}, {"status", "final"}}},
        {"CR LF rows, later rows ignored", "a,b\r\n1,2\r\n3,4\r\n", {{"a", "1"}, {"b", "2"}}},
        {"names trimmed and lower-cased, values trimmed",
         " SnapshotID ,  Status \n  abc  ,  Final  ",
         {{"snapshotid", "abc"}, {"status", "Final"}}},
        {"missing data fields are empty", "a,b,c\n1", {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"extra data fields dropped", "a\n1,2,3", {{"a", "1"}}},
        {"repeated name keeps its last value", "id,ID , Id\n1,2,3", {{"id", "3"}}},
        {"empty names and values", "a,,\n,2,", {{"a", ""}, {"", ""}}},
        {"backslash is ordinary", "a,b\nx\\,y\\\"", {{"a", "x\\"}, {"b", "y\\\""}}},
        {"values keep inner white space", "a\n x \t y ", {{"a", "x \t y"}}},
    });
}

TEST(FirstCsvRow, EmptyRecordWithoutDataRowOrReadableText) {
    expect_rows({
        {"empty text", "", {}},
        {"white space only", " \r\n\t\n ", {}},
        {"marks only", "\xEF\xBB\xBF\xEF\xBF\xBD", {}},
        {"header without data row", "snapshotid,status", {}},
        {"header with trailing line breaks", "snapshotid,status\r\n\r\n", {}},
        {"lone CR line breaks", "snapshotid,status\rabc,final\r", {}},
        {"lone CR inside the data row", "snapshotid\nabc\rdef", {}},
        {"CR before CR LF", "snapshotid\r\r\nabc", {}},
        {"header still quoted at the end", "\"snapshotid\nabc", {}},
    });
}

TEST(FirstCsvRow, ReadsNothingAfterTheFirstDataRow) {
    expect_rows({
        {"lone CR in a later row", "id\n1\n2\r3", {{"id", "1"}}},
        {"open quote in a later row", "id\n1\n\"2", {{"id", "1"}}},
    });
}

TEST(FirstCsvRow, EmptyLinesBeforeTheDataRow) {
    expect_rows({
        {"one empty line skipped", "a,b\n\n1,2", {{"a", "1"}, {"b", "2"}}},
        {"several, CR LF too", "a\r\n\r\n\n\r\n1", {{"a", "1"}}},
        {"a line of white space is the data row", "snapshotid\n   \nabc", {{"snapshotid", ""}}},
    });
}

TEST(FirstCsvRow, Quoting) {
    expect_rows({
        {"quoted id with blanks inside",
         "snapshotid,x\n\"  abc  \",1",
         {{"snapshotid", "abc"}, {"x", "1"}}},
        {"quoted header names",
         "\"SnapshotId\",\" Status \"\nabc,final",
         {{"snapshotid", "abc"}, {"status", "final"}}},
        {"separator and line breaks inside quotes",
         "a,b\n\"x,\r\ny\",z",
         {{"a", "x,\r\ny"}, {"b", "z"}}},
        {"lone CR inside quotes", "a\n\"x\ry\"", {{"a", "x\ry"}}},
        {"doubled quotes", "a\n\"he said \"\"hi\"\"\"", {{"a", "he said \"hi\""}}},
        {"text after the closing quote appended", "a,b\n\"ab\"cd,e", {{"a", "abcd"}, {"b", "e"}}},
        {"quote after the closing quote is ordinary", "a\n\"ab\"c\"d\"", {{"a", "abc\"d\""}}},
        {"blank before the quote makes it ordinary",
         "a,b\n \"x,y\",z",
         {{"a", "\"x"}, {"b", "y\""}}},
        {"quote inside an unquoted field", "a,b\nx\"y,z", {{"a", "x\"y"}, {"b", "z"}}},
        {"open quote runs to the end of the text",
         "a,b\n\"x,y\nz\r\nw",
         {{"a", "x,y\nz\r\nw"}, {"b", ""}}},
        {"empty quoted field", "a,b\n\"\",2", {{"a", ""}, {"b", "2"}}},
    });
}

TEST(FirstCsvRow, SeparatorFromTheFirstNonBlankLine) {
    expect_rows({
        {"tab", "a\tb\n1\t2", {{"a", "1"}, {"b", "2"}}},
        {"tab only in later lines", "a,b\n1\t2,3", {{"a", "1\t2"}, {"b", "3"}}},
        {"tab in a blank line before does not count", "\t \na,b\n1,2", {{"a", "1"}, {"b", "2"}}},
        {"first non-blank line after blank ones", " \r\n\nid\tx\n1\t2", {{"id", "1"}, {"x", "2"}}},
        {"tab before the first text counts; the text trim drops it",
         "\tid\tx\n\t1\t2",
         {{"id", ""}, {"x", "1"}}},
        {"comma inside a tab-separated field", "id\tx\n1,5\t2", {{"id", "1,5"}, {"x", "2"}}},
        // A tab beyond any of these line ends is in a later line for the choice, while
        // the rows themselves only end at LF.
        {"ends at VT", "id,x\x0B\tq\n1,2", {{"id", "1"}, {"x\x0B\tq", "2"}}},
        {"ends at FF", "id,x\x0C\tq\n1,2", {{"id", "1"}, {"x\x0C\tq", "2"}}},
        {"ends at U+001C", "id,x\x1C\tq\n1,2", {{"id", "1"}, {"x\x1C\tq", "2"}}},
        {"ends at U+001E", "id,x\x1E\tq\n1,2", {{"id", "1"}, {"x\x1E\tq", "2"}}},
        {"ends at U+0085", "id,x\u0085\tq\n1,2", {{"id", "1"}, {"x\u0085\tq", "2"}}},
        {"ends at U+2028", "id,x\u2028\tq\n1,2", {{"id", "1"}, {"x\u2028\tq", "2"}}},
        {"ends at U+2029", "id,x\u2029\tq\n1,2", {{"id", "1"}, {"x\u2029\tq", "2"}}},
        {"U+001F is no line end", "id,x\x1F\tq\n1\t2", {{"id,x", "1"}, {"q", "2"}}},
        {"U+00A0 is no line end", "id,x\u00A0\tq\n1\t2", {{"id,x", "1"}, {"q", "2"}}},
    });
}

TEST(FirstCsvRow, WhiteSpaceSetAndLeadingMarks) {
    expect_rows({
        {"Unicode blanks trimmed",
         "id,x\n\u00A0\u3000abc\u2003\u205F,\u1680y\u202F\u200A",
         {{"id", "abc"}, {"x", "y"}}},
        {"U+FEFF and U+200B are not white space",
         "id\n\u200Babc\uFEFF",
         {{"id", "\u200Babc\uFEFF"}}},
        {"U+001C..U+001F are white space",
         "id\n\x1C\x1D\x1E\x1F"
         "abc\x1F",
         {{"id", "abc"}}},
        {"leading marks in any mix", "\uFEFF\uFFFD\uFEFF\uFEFFid\nabc", {{"id", "abc"}}},
        {"a mark after white space stays", " \uFEFFid\nabc", {{"\uFEFFid", "abc"}}},
        {"NULs removed everywhere", "\0i\0d\0\n\0a\0b\0c\0"s, {{"id", "abc"}}},
        {"NULs removed before the marks", "\0\uFEFFid\nabc"s, {{"id", "abc"}}},
    });
}

TEST(FirstCsvRow, HeaderNamesAreUnicodeLowerCased) {
    expect_rows({
        {"Latin-1", "ÀÉÎÕÜÞ×\n1", {{"àéîõüþ×", "1"}}},
        {"Latin Extended", "ŁŒŸǄ\n1", {{"łœÿǆ", "1"}}},
        {"Greek and Cyrillic", "ΑΒΓΆ,ДОМЁЇ\n1,2", {{"αβγά", "1"}, {"домёї", "2"}}},
        {"capital I with dot", "İD\n1", {{"i\u0307d", "1"}}},
        {"other scripts unchanged", "日本,\U0001F600\n1,2", {{"日本", "1"}, {"\U0001F600", "2"}}},
        {"values keep their case", "ID\nABC", {{"id", "ABC"}}},
    });
}

TEST(FirstCsvRow, FieldLimitCountsCharacters) {
    const std::string limit(131072, 'x');
    const std::string over(131073, 'x');
    std::string wide_limit;
    for (int i = 0; i < 131072; ++i) wide_limit += "é";

    expect_rows({
        {"data field at the limit", "id\n" + limit, {{"id", limit}}},
        {"data field over the limit", "id\n" + over, {}},
        {"quoted field at the limit", "id\n\"" + limit + "\"", {{"id", limit}}},
        {"quoted field over the limit", "id\n\"" + over + "\"", {}},
        {"doubled quotes count once",
         "id\n\"" + limit.substr(2) + "\"\"\"\"\"",
         {{"id", limit.substr(2) + "\"\""}}},
        {"header field over the limit", over + ",id\n1,2", {}},
        {"two-byte characters at the limit", "id\n" + wide_limit, {{"id", wide_limit}}},
        {"two-byte characters over the limit", "id\n" + wide_limit + "é", {}},
        {"a long later row is not read", "id\n1\n" + over, {{"id", "1"}}},
    });
}

TEST(FirstCsvRow, StrayBytesNeverBreakTheText) {
    // Decoded files are always UTF-8, but nothing here may assume it.
    expect_rows({
        {"bytes that are not UTF-8",
         "\xC3\xFF,\xE2\x80\n\xFF,\xC2",
         {{"\xC3\xFF", "\xFF"}, {"\xE2\x80", "\xC2"}}},
        {"truncated white space at the end", "id\nabc\xE3\x80", {{"id", "abc\xE3\x80"}}},
    });
}

TEST(RecordValue, EmptyWhenAbsent) {
    const CsvRecord record{{"snapshotid", "abc"}, {"status", ""}};
    EXPECT_EQ(record_value(record, "snapshotid"), "abc");
    EXPECT_EQ(record_value(record, "status"), "");
    EXPECT_EQ(record_value(record, "SnapshotId"), "");
}

}  // namespace
}  // namespace velmora
