// Answers to the installer's four questions given before the run (options and their
// variables): each becomes the keys a person would type at its question, queued when the
// question is on the screen, so the run, its screens and its transcript are those of the
// same keys typed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Machine;
struct DisplaySnapshot;

enum class SoundCard : uint8_t { ADLIB, ROLAND, NONE };

struct InstallAnswers {
    std::optional<std::string> destination;   // code page 437 codes, as typed at the path input
    std::optional<uint8_t> saves;             // 1 to 8
    std::optional<SoundCard> sound;
    bool yes = false;                         // the confirmation answered YES
    bool complete() const { return destination && saves && sound && yes; }
    bool any() const { return destination || saves || sound || yes; }
};

// The path input takes up to 19 characters: a longer destination could not be typed.
constexpr size_t DESTINATION_INPUT_CHARACTERS = 19;

// The questions as the dialog box shows them, told by its title.
enum class Question : uint8_t { DESTINATION, PATH, CONFIRM, SAVES, SOUND, OTHER };
Question question_shown(const DisplaySnapshot& s);

// The keys that answer `q` by `answers`, from the question's own starting state; empty
// when `answers` has no answer for it.
std::vector<uint8_t> answer_keys(const InstallAnswers& answers, Question q);

// A destination as the path input would take it: its code page 437 codes, or why not
// (the end of a settings message: "is longer than the 19 characters ...").
struct DestinationAnswer {
    std::string codes;
    std::string error;
};
DestinationAnswer destination_answer(std::string_view utf8);

// What the run has answered so far; one per run, kept by the host's main.
struct AnswerState {
    InstallAnswers answers;
    std::array<bool, 5> given{};   // per question (not OTHER): its keys were queued
};

// Puts the answers in front of each key wait of `m` (after the front end's own hook is
// set): at the first key wait of an answered question its keys go to the head of the key
// queue, ahead of anything typed; with every answer given, a key wait at any other box
// (the closing box, an error box) is answered by Enter, so the run needs no key at all.
// Without any answer the key waits are left as they are.
void answers_begin(Machine& m, AnswerState& state);
