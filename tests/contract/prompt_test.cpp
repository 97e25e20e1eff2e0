/*
 * Fixes the exact prompt text that build_prompt produces for photos and videos, the reply schema
 * string, and how parse_model_reply turns a free-form model reply into a content and a location
 * phrase. The photo prompt is written out in full in PHOTO_PROMPT, and the video prompt is
 * compared against it line by line through the line helper, so any wording change must be made in
 * both the prompt code and this file. The reply cases show that a single JSON object is looked for
 * inside the reply. When no usable object or string content is found, content falls back to the
 * cleaned reply text, and raw always echoes the input.
 */
#include "contract/prompt.h"

#include "contract/json.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbra {
namespace {

constexpr const char* PHOTO_PROMPT = R"(你是一名专业的照片整理助手。
下面是这张照片本身（已解码为标准图）。
请综合整张图（也就是这张照片）识别拍摄的内容与场景，用简体中文输出。

严格要求：
1. content：6~16 个中文字的名词短语，像给文件起名那样精炼。不要写完整句子，不要标点，
   不要「这张画面显示」「可能是一段」这类开头。
   例如：古镇石桥流水与嬉戏孩童、海边日落与栈道行人
2. location：能确定的拍摄地点或场景，4~10 个字，例如：上里古镇、河边公园；
   无法确定就填空字符串。

只输出一个 JSON 对象，不要任何解释、前言或代码块标记：
{"content": "...", "location": "..."})";

// Returns line number index of text, counting from 0, without its line feed. For the last line
// find gives npos, so substr takes the rest of the text; for example, line("a\nb", 1) gives "b".
std::string line(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// The three layout numbers are ignored for a photo, so any values must give the same 13-line
// prompt.
TEST(BuildPrompt, PhotoPromptIsExact) {
  EXPECT_EQ(build_prompt(MediaKind::Photo, 1, 1, 0), PHOTO_PROMPT);
  // Layout numbers never matter for a photo.
  EXPECT_EQ(build_prompt(MediaKind::Photo, 3, 2, 6), PHOTO_PROMPT);
}

TEST(BuildPrompt, VideoPromptDiffersOnlyInRoleSubjectAndPictureLine) {
  const std::string video = build_prompt(MediaKind::Video, 1, 1, 1);
  EXPECT_EQ(std::count(video.begin(), video.end(), '\n'), 12);
  EXPECT_EQ(line(video, 0), "你是一名专业的视频素材整理助手。");
  EXPECT_EQ(line(video, 1), "下面是同一段视频中抽取的一帧画面。");
  EXPECT_EQ(line(video, 2), "请综合整张图（也就是整段视频）识别拍摄的内容与场景，用简体中文输出。");
  for (int i = 3; i < 13; ++i) EXPECT_EQ(line(video, i), line(PHOTO_PROMPT, i)) << "line " << i;
}

TEST(BuildPrompt, VideoPictureLineFollowsTheLayout) {
  struct Case {
    std::uint32_t columns, rows, frames;
    std::string expected;
  };
  const std::string single = "下面是同一段视频中抽取的一帧画面。";
  // The single-frame line is chosen whenever columns times rows is at most 1, whatever the frame
  // count: {0, 5, 5} has a product of 0. One row of several columns reads as frames side by side,
  // and anything larger reads as a grid. The sentence names the frame count, not the number of
  // cells, so 2 × 2 with 3 frames says 3. The 65536 case needs the product to be taken in a type
  // wider than 32 bits.
  const Case cases[] = {
      {1, 1, 1, single},
      {1, 1, 4, single},  // separate frames without a montage
      {0, 0, 0, single},
      {0, 5, 5, single},
      {2, 1, 2, "下面是一张图，由同一段视频按时间顺序抽取的 2 帧画面并排拼成（从左到右）。"},
      {2, 2, 4,
       "下面是一张拼图，由同一段视频按时间顺序抽取的 4 帧画面拼成 2 列 × 2 行 "
       "的网格（按从左到右、从上到下为时间先后顺序）。"},
      {2, 2, 3,
       "下面是一张拼图，由同一段视频按时间顺序抽取的 3 帧画面拼成 2 列 × 2 行 "
       "的网格（按从左到右、从上到下为时间先后顺序）。"},
      {1, 2, 2,
       "下面是一张拼图，由同一段视频按时间顺序抽取的 2 帧画面拼成 1 列 × 2 行 "
       "的网格（按从左到右、从上到下为时间先后顺序）。"},
      // A 32-bit product would wrap to 0 here and wrongly claim a single frame.
      {65536, 65536, 6,
       "下面是一张拼图，由同一段视频按时间顺序抽取的 6 帧画面拼成 65536 列 × 65536 行 "
       "的网格（按从左到右、从上到下为时间先后顺序）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " " << c.frames);
    EXPECT_EQ(line(build_prompt(MediaKind::Video, c.columns, c.rows, c.frames), 1), c.expected);
  }
}

// The schema is compact, with no spaces and keys in this order. Reading it back and dumping it
// compactly must reproduce the same bytes, which ties REPLY_SCHEMA to dump_compact's formatting.
TEST(ReplySchema, IsTheExactCompactObject) {
  EXPECT_EQ(
      REPLY_SCHEMA,
      R"({"type":"object","properties":{"content":{"type":"string"},"location":{"type":"string"}},"required":["content","location"]})");
  const auto parsed = read_json(REPLY_SCHEMA, true);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(dump_compact(*parsed.value), REPLY_SCHEMA);
}

TEST(ParseModelReply, Cases) {
  struct Case {
    const char* label;
    std::string reply;
    std::string content;
    std::string location;
  };
  // Shared well-formed reply, reused inside fences and after prose to show that the object is
  // still found.
  const std::string object = R"({"content": "古镇石桥流水与嬉戏孩童", "location": "上里古镇"})";
  const Case cases[] = {
      {"plain object", object, "古镇石桥流水与嬉戏孩童", "上里古镇"},
      {"code fence", "```json\n" + object + "\n```", "古镇石桥流水与嬉戏孩童", "上里古镇"},
      {"explanation first", "好的，结果如下：\n" + object, "古镇石桥流水与嬉戏孩童", "上里古镇"},
      {"lead-in cleaned", R"({"content":"这张画面显示海边日落","location":""})", "海边日落", ""},
      {"prose", "海边日落，游客在栈道上散步", "海边日落", ""},
      {"content is a number", R"({"content": 5, "location": "河边公园"})", "{\"content\"",
       "河边公园"},
      {"content missing", R"({"location": "河边公园"})", "{\"location\"", "河边公园"},
      {"content null, location array", R"({"content":null,"location":["x"]})", "{\"content\"", ""},
      {"empty content stays empty", R"({"content":"","location":"河边"})", "", "河边"},
      {"brace order reversed", "}海边日落{", "}海边日落{", ""},
      {"two objects", R"({"content":"甲"} {"content":"乙"})", "{\"content\"", ""},
      {"array around an object", R"([{"content":"甲"}])", "甲", ""},  // the span is the object
      {"invalid json", "{content: 海边}", "{content", ""},
      {"number out of range", R"({"content":1e999,"location":"海边"})", "{\"content\"", ""},
      {"duplicate key, last wins", R"({"content":"甲","content":"乙","location":"丙"})", "乙",
       "丙"},
      {"nested braces", R"({"content":"{日落}","location":"海边"})", "{日落}", "海边"},
      {"quoted content", R"({"content":"“海边日落”","location":"《上里古镇》"})", "海边日落",
       "上里古镇"},
      {"escaped text", R"({"content":"\u6d77\u8fb9\n\u65e5\u843d","location":""})", "海边", ""},
      {"empty reply", "", "", ""},
      {"only spaces", " \n\u3000 ", "", ""},
      {"invalid utf-8 inside the object", "{\"content\":\"\xFF\"}", "{\"content\"", ""},
  };
  // Whatever the parse result, raw must be the reply byte for byte, never trimmed or unfenced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ModelReply out = parse_model_reply(c.reply);
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.location, c.location);
    EXPECT_EQ(out.raw, c.reply);
  }
}

// Both fields are cut to twenty graphemes after the fence and the surrounding blanks are removed;
// raw still keeps the leading newline and spaces.
TEST(ParseModelReply, LimitsBothPhrasesAndKeepsRawUntouched) {
  const std::string thirty = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉";
  const std::string reply =
      "\n  ```json\n{\"content\":\"" + thirty + "\",\"location\":\"" + thirty + "\"}\n```  \n";
  const ModelReply out = parse_model_reply(reply);
  const std::string twenty = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";
  EXPECT_EQ(out.content, twenty);
  EXPECT_EQ(out.location, twenty);
  EXPECT_EQ(out.raw, reply);
}

}  // namespace
}  // namespace lumbra
