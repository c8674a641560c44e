// The answers of the command line as keys at their questions.
#include "frontend/answers.h"

#include "platform/cp437.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

#include <algorithm>

namespace {

// Recognises the installer's question from the text cells of its dialog box and queues the keys
// that answer it. answers_begin wraps the machine's key_wait hook: at a wait, question_shown reads
// the display, answer_keys turns the prepared answer into key codes, and queue_first puts them at
// the head of the queue. The flags in AnswerState keep a question from being answered twice.
// destination_answer turns a UTF-8 path into codes of the kind answer_keys sends.
constexpr uint8_t KEY_CODE_ENTER = 13;
// A zero code announces an extended key whose scan code comes next, so the two must stay adjacent
// in the queue.
constexpr uint8_t EXTENDED = 0;
constexpr uint8_t SCAN_UP = 0x48;
constexpr uint8_t SCAN_DOWN = 0x50;

// The dialog box's title stands on its top frame line from row 10, column 26; the box's
// corner is at row 10, column 24.
constexpr int TITLE_ROW = 10;
constexpr int TITLE_COLUMN = 26;
constexpr int BOX_CORNER_COLUMN = 24;
constexpr uint8_t SINGLE_FRAME_CORNER = 0xDA;

constexpr std::string_view DEFAULT_DESTINATION = "C:\\VELM93";

struct QuestionTitle {
    std::string_view title;   // how the title begins
    Question question;
};
// Only the beginnings are compared, so whatever follows "Install to " on the frame line does not
// matter. The first match wins, so no entry may begin with an earlier one.
constexpr std::array<QuestionTitle, 5> TITLES{{
    {"Install to ", Question::DESTINATION},
    {"Input pathname", Question::PATH},
    {"Copy to ", Question::CONFIRM},
    {"Enter Saves (1-8)", Question::SAVES},
    {"Sound required", Question::SOUND},
}};

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

void queue_first(Machine& m, const std::vector<uint8_t>& codes)
{
    // One insert of the whole sequence keeps its order; pushing the codes to the front one by one
    // would reverse them.
    m.keys.codes.insert(m.keys.codes.begin(), codes.begin(), codes.end());
}

}  // namespace

Question question_shown(const DisplaySnapshot& s)
{
    // This comes before any cell is read: the longest title has 17 characters and ends at column
    // 42, well within 80.
    if (s.rows <= TITLE_ROW || s.columns < 80 || s.cells.empty()) return Question::OTHER;
    // The cast keeps the cell's low byte, the character, so colours play no part in the match.
    if (uint8_t(s.cell(TITLE_ROW, BOX_CORNER_COLUMN)) != SINGLE_FRAME_CORNER) return Question::OTHER;
    for (const QuestionTitle& t : TITLES) {
        bool match = true;
        for (size_t i = 0; i < t.title.size() && match; ++i)
            match = uint8_t(s.cell(TITLE_ROW, TITLE_COLUMN + int(i))) == uint8_t(t.title[i]);
        if (match) return t.question;
    }
    return Question::OTHER;
}

std::vector<uint8_t> answer_keys(const InstallAnswers& a, Question q)
{
    switch (q) {
    case Question::DESTINATION:
        // The menu starts on OK; CHANGE is the bar below it.
        if (!a.destination) return {};
        if (same_ignoring_case(*a.destination, DEFAULT_DESTINATION)) return {KEY_CODE_ENTER};
        return {EXTENDED, SCAN_DOWN, KEY_CODE_ENTER};
    case Question::PATH: {
        if (!a.destination || same_ignoring_case(*a.destination, DEFAULT_DESTINATION)) return {};
        std::vector<uint8_t> keys(a.destination->begin(), a.destination->end());
        keys.push_back(KEY_CODE_ENTER);
        return keys;
    }
    case Question::CONFIRM:
        // The menu starts on NO; YES is the bar above it.
        if (!a.yes) return {};
        return {EXTENDED, SCAN_UP, KEY_CODE_ENTER};
    case Question::SAVES:
        if (!a.saves) return {};
        // 3 saves become the code of '3', then Enter. This holds for one digit only, hence the
        // range 1 to 8.
        return {uint8_t('0' + *a.saves), KEY_CODE_ENTER};
    case Question::SOUND:
        // The menu starts on NONE, its last bar: Down wraps round to ADLIB, Up goes to ROLAND.
        if (!a.sound) return {};
        switch (*a.sound) {
        case SoundCard::ADLIB: return {EXTENDED, SCAN_DOWN, KEY_CODE_ENTER};
        case SoundCard::ROLAND: return {EXTENDED, SCAN_UP, KEY_CODE_ENTER};
        case SoundCard::NONE: return {KEY_CODE_ENTER};
        }
        return {};
    case Question::OTHER: return {};
    }
    return {};
}

DestinationAnswer destination_answer(std::string_view utf8)
{
    DestinationAnswer r;
    if (utf8.empty()) {
        r.error = "is not a path";
        return r;
    }
    size_t at = 0;
    while (at < utf8.size()) {
        const std::optional<char32_t> u = next_utf8(utf8, at);
        if (!u) {
            r.error = "is not UTF-8";
            return r;
        }
        // Control characters are refused both before and after the conversion: a code of 13, for
        // one, would act as Enter at the input.
        const int code = *u < 0x20 || *u == 0x7F ? -1 : cp437_from_unicode(*u);
        if (code < 0x20 || code == 0x7F) {
            r.error = "has a character that cannot be typed at the path input";
            return r;
        }
        r.codes += char(code);
    }
    // Codes are counted, not UTF-8 bytes: "C:\É" is 5 bytes but 4 codes. The codes stay filled in
    // on this error, so a caller must look at the error first.
    if (r.codes.size() > DESTINATION_INPUT_CHARACTERS)
        r.error = "is longer than the " + std::to_string(DESTINATION_INPUT_CHARACTERS) +
                  " characters the path input takes";
    return r;
}

void answers_begin(Machine& m, AnswerState& state)
{
    if (!state.answers.any()) return;
    AnswerState* s = &state;
    Machine* machine = &m;
    // Copied before the hook is replaced, since a call through the machine's hook from inside the
    // lambda would be a call to itself. The lambda keeps plain pointers, so the machine and the
    // state must outlive it.
    std::function<void()> front_end = m.hooks.key_wait;
    m.hooks.key_wait = [s, machine, front_end] {
        const Question q = question_shown(display_snapshot(*machine));
        if (q != Question::OTHER) {
            bool& given = s->given[size_t(q)];
            if (!given) {
                // Set even when there are no keys to give. Later waits at the same question then
                // add nothing.
                given = true;
                queue_first(*machine, answer_keys(s->answers, q));
            }
        } else if (s->answers.complete() && s->given[size_t(Question::SOUND)]) {
            // The sound question must have been met, so a box that comes earlier still waits for a
            // key. No flag guards this: each such wait gets its own Enter.
            queue_first(*machine, {KEY_CODE_ENTER});
        }
        if (front_end) front_end();
    };
}
