// The installation proper: the questions, then, after the user's go-ahead, the copy run.
#include "installer/run.h"

#include "installer/copy_run.h"
#include "installer/questions.h"

uint16_t run_installer()
{
    InstallOptions options;
    const QuestionsResult answers = ask_install_options(options);
    if (!answers.go_ahead) return answers.key;
    return copy_files(options);
}
