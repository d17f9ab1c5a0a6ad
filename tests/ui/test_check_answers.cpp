#include "ui/check_answers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

HttpResponse answered(std::string body, long status = 200) {
    HttpResponse response;
    response.failure = HttpFailure::none;
    response.status = status;
    response.body = std::move(body);
    return response;
}

HttpResponse unreachable() {
    HttpResponse response;
    response.failure = HttpFailure::cannot_connect;
    response.error = "Couldn't connect to server";
    return response;
}

TEST(JsonTruth, FollowsTheTruthValuesOfTheAnswers) {
    const struct {
        const char* json;
        bool truth;
    } rows[] = {
        {"true", true}, {"false", false}, {"null", false}, {"0", false},
        {"0.0", false}, {"-0.0", false},  {"1", true},     {"-1", true},
        {"0.5", true},  {"\"\"", false},  {"\"x\"", true}, {"\"0\"", true},
        {"[]", false},  {"[0]", true},    {"{}", false},   {"{\"a\":0}", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(json_truth(Json::parse(row.json)), row.truth);
    }
}

TEST(SeasonLabel, NamesTheSeasonOrSaysThereIsNone) {
    const struct {
        const char* name;
        HttpResponse answer;
        std::optional<std::string> label;
    } rows[] = {
        {"name", answered(R"({"season": {"id": 3, "name": "Winter Cup"}})"), "Winter Cup"},
        {"error status without season", answered(R"({"detail": "boom"})", 500), "No active season"},
        {"null season", answered(R"({"season": null})"), "No active season"},
        {"false season", answered(R"({"season": false})"), "No active season"},
        {"zero season", answered(R"({"season": 0})"), "No active season"},
        {"empty text season", answered(R"({"season": ""})"), "No active season"},
        {"empty object season", answered(R"({"season": {}})"), "No active season"},
        {"empty array season", answered(R"({"season": []})"), "No active season"},
        {"markup kept as text", answered(R"({"season": {"name": "<b>S</b>"}})"), "<b>S</b>"},
        {"number name", answered(R"({"season": {"name": 7}})"), "7"},
        {"season without name", answered(R"({"season": {"id": 3}})"), std::nullopt},
        {"season that is text", answered(R"({"season": "Winter"})"), std::nullopt},
        {"season that is a list", answered(R"({"season": [{"name": "x"}]})"), std::nullopt},
        {"html page", answered("<html><body>502 Bad Gateway</body></html>", 502), std::nullopt},
        {"json that is not an object", answered("[1, 2]"), std::nullopt},
        {"empty body", answered(""), std::nullopt},
        {"no answer", unreachable(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(season_label(row.answer), row.label);
    }
}

TEST(ChatActive, IsTheTruthValueOfChatActiveAndFalseOnEveryFailure) {
    const struct {
        const char* name;
        HttpResponse answer;
        bool active;
    } rows[] = {
        {"true", answered(R"({"chat_active": true})"), true},
        {"one", answered(R"({"chat_active": 1})"), true},
        {"text", answered(R"({"chat_active": "yes"})"), true},
        {"false", answered(R"({"chat_active": false})"), false},
        {"zero", answered(R"({"chat_active": 0})"), false},
        {"empty text", answered(R"({"chat_active": ""})"), false},
        {"null", answered(R"({"chat_active": null})"), false},
        {"absent", answered(R"({"ok": true})"), false},
        {"error status, member absent", answered(R"({"detail": "x"})", 404), false},
        {"html", answered("<html>oops</html>", 500), false},
        {"no answer", unreachable(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chat_active(row.answer), row.active);
    }
}

TEST(TokenLinked, AbsentCountsAsNotLinkedAndFailureAsNoAnswer) {
    const struct {
        const char* name;
        HttpResponse answer;
        std::optional<bool> linked;
    } rows[] = {
        {"true", answered(R"({"token_linked": true})"), true},
        {"false", answered(R"({"token_linked": false})"), false},
        {"absent under an error status", answered(R"({"detail": "no such streamer"})", 404), false},
        {"null", answered(R"({"token_linked": null})"), false},
        {"html", answered("<html></html>"), std::nullopt},
        {"no answer", unreachable(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(token_linked(row.answer), row.linked);
    }
}

TEST(OfferedUpdate, AnyOtherVersionTextIsOfferedWithoutOrdering) {
    const struct {
        const char* name;
        HttpResponse answer;
        std::optional<std::string> offered;
    } rows[] = {
        {"same version", answered(R"({"version": "0.5.6.0"})"), std::nullopt},
        {"older", answered(R"({"version": "0.5.5.0"})"), "0.5.5.0"},
        {"newer", answered(R"({"version": "0.6.0.0"})"), "0.6.0.0"},
        {"same, fewer parts", answered(R"({"version": "0.5.6"})"), "0.5.6"},
        {"empty", answered(R"({"version": ""})"), std::nullopt},
        {"absent", answered(R"({"latest": "1.0"})"), std::nullopt},
        {"null", answered(R"({"version": null})"), std::nullopt},
        {"false", answered(R"({"version": false})"), std::nullopt},
        {"zero", answered(R"({"version": 0})"), std::nullopt},
        {"number", answered(R"({"version": 0.6})"), "0.6"},
        {"html", answered("<html></html>"), std::nullopt},
        {"no answer", unreachable(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(offered_update(row.answer, "0.5.6.0"), row.offered);
    }
}

}  // namespace
}  // namespace velmora
