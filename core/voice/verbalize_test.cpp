/*
 * Checks the spoken rendering by comparing whole output strings, so a change in the order of the
 * replacement steps shows up as a changed sentence. List capping and length clipping have their
 * own tests with counts worked out from the default limits. The last two tests cover neighbours of
 * the renderer: the catalogue of filler phrases, and the settings that decide whether speech is
 * permitted.
 */
#include "voice/verbalize.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "voice/fillers.hpp"
#include "voice/gate.hpp"

namespace kavio::voice::verbalize {
namespace {

TEST(ForSpeech, RendersTheWrittenFormsForAListener) {
  struct Case {
    const char* written;
    const char* spoken;
  };
  // Each row runs through the complete chain with default limits. The invalid 2026-02-30 shows the
  // date step handing over to digit spelling, and several expected texts lack the final full stop
  // because it is trimmed.
  const Case cases[] = {
      {"Call +1 (555) 010-9999 about item(s) at 14:05 on 2026-11-02",
       "Call plus, one, five five five, zero one zero, nine nine nine nine about items at 14 05 on 2 November 2026"},
      {"1234567", "one, two three four, five six seven"},
      {"12345678", "one two, three four five, six seven eight"},
      {"123456789012", "one two three, four five six, seven eight nine, zero one two"},
      {"+44 20 7946 0000", "plus, four four, two zero, seven nine four six, zero zero zero zero"},
      {"2026-02-30", "two zero two six, zero two, three zero"},
      {"On 2026-03-05 at 09:05.", "On 5 March 2026 at 9 05"},
      {"[[Person3]] said yes", "an unnamed contact said yes"},
      {"[[Contact_12]] and [[Org-3]] met", "an unnamed contact and an unnamed contact met"},
      {"My records disagree about this, so I'm not advising from them. Nothing was changed. Tell me which version is "
       "right.",
       "My records disagree about that. Tell me which version is right"},
      {"i don't know this well enough to answer. nothing was changed. ask me what i do have, or give me the missing "
       "piece.",
       "I don't know yet. Ask me what I do have"},
      {"See https://example.org/a?b=1 or [the docs](https://x.test/y).", "See the link in the written reply or the docs"},
      {"Write to anna.berg+x@mail.example.co.uk today", "Write to the email address in the written reply today"},
      {"Ticket 123e4567-e89b-12d3-a456-426614174000 is open", "Ticket an identifier shown in the written reply is open"},
      {"Order ABC-12345 shipped", "Order an identifier shown in the written reply shipped"},
      {"Run\n```\nrm -rf x\n```\nDone.", "Run. I included code in the written reply. Done"},
      {"## Plan\n- **one**\n- _two_\n\nThanks!", "Plan. one. two. Thanks!"},
      {"Use `make` → build & test, read/write", "Use make to build and test, read or write"},
      {"snake_case {x} | y", "snake case x. y"},
      {"Wait... really?!", "Wait. really?"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(for_speech(c.written), c.spoken) << c.written;
}

// With six items and the default limit of four, two are left to count. The numbered list mixes
// "1." and "2)", yet both styles belong to one list, so a limit of 2 leaves one.
TEST(ForSpeech, ListsKeepTheirFirstItemsAndCountTheRest) {
  EXPECT_EQ(for_speech("Today\n- a\n- b\n- c\n- d\n- e\n- f\nThat is all."),
            "Today. a. b. c. d. There are 2 more items in the written reply. That is all");
  EXPECT_EQ(for_speech("1. a\n2) b\n3. c", 2), "a. b. There are 1 more items in the written reply");
  EXPECT_THROW(for_speech("x", 0), util::ValueError);
}

TEST(ClipForSpeech, ClipsAtASentenceEndOrBeforeThePartWord) {
  std::string long_sentence;
  while (long_sentence.size() < 250) long_sentence += "word, ";
  // At 250 characters the text is over the limit of 200 and has no sentence mark. The cut at 200
  // falls inside a word, so that part word and the comma before it go.
  long_sentence.resize(250);
  const std::string clipped = for_speech(long_sentence);
  EXPECT_LE(clipped.size(), 200u + std::string(CLIPPED_TAIL).size() + 3);
  EXPECT_TRUE(clipped.ends_with("word\xe2\x80\xa6 The rest is on screen.")) << clipped;
  // A second pass must change nothing, although the clipped text with its tail may be longer than
  // the limit.
  EXPECT_EQ(clip_for_speech(clipped), clipped);
  EXPECT_EQ(for_speech(long_sentence, 4000, false).size(), for_speech(long_sentence, 4000, false).size());
  EXPECT_FALSE(for_speech(long_sentence, 4000, false).ends_with("The rest is on screen."));

  // The full stop sits at index 150 with a blank after it, inside the first 200 characters, so the
  // cut lands there and no ellipsis is added.
  const std::string two = std::string(150, 'a') + ". " + std::string(100, 'b');
  EXPECT_EQ(clip_for_speech(two), std::string(150, 'a') + "." + CLIPPED_TAIL);
  const std::string one_word(300, 'x');
  EXPECT_EQ(clip_for_speech(one_word), std::string(200, 'x'));
  EXPECT_EQ(clip_for_speech("  short  "), "short");
}

TEST(Fillers, CatalogHasTheEightPhrasesAndTwoTakes) {
  const auto c = fillers::catalog();
  ASSERT_EQ(c["phrases"].size(), 8u);
  EXPECT_EQ(c["phrases"][0], "Hmm, okay. Let me have a proper look at that.");
  EXPECT_EQ(c["takes"], 2);
  // back() needs a non-empty string, so this also relies on no filler phrase being rendered to
  // nothing.
  for (const auto& p : c["phrases"]) EXPECT_EQ(for_speech(p.get<std::string>()).back() == '.', false);
}

// Enabling voice permits direct speech, but unprompted speech needs the spontaneous switch as
// well. An empty block reason means nothing stands in the way.
TEST(VoiceSwitches, EnabledAndSpontaneousGovernSpeech) {
  using nlohmann::ordered_json;
  const auto none = kavio::voice::read_voice_settings(ordered_json::object());
  const auto on = kavio::voice::read_voice_settings({{"voice", {{"enabled", true}}}});
  const auto both =
      kavio::voice::read_voice_settings({{"voice", {{"enabled", true}}}, {"interventions", {{"spontaneous", true}}}});
  EXPECT_FALSE(gate::may_speak(none));
  EXPECT_EQ(gate::direct_block_reason(none), "voice_disabled");
  EXPECT_TRUE(gate::may_speak(on));
  EXPECT_EQ(gate::direct_block_reason(on), "");
  EXPECT_FALSE(gate::may_speak_unprompted(on));
  EXPECT_TRUE(gate::may_speak_unprompted(both));
  EXPECT_FALSE(
      gate::may_infer_address(kavio::voice::read_voice_settings({{"interventions", {{"spontaneous", false}}}})));
}

}  // namespace
}  // namespace kavio::voice::verbalize
