// One archive entry into one file: the method check, the output path, the
// overwrite question, the create, the expansion, the stored date and time, and
// the commit. The entry is written to a file of its own beside the final name
// (Platform::CreateFile) that takes the final name's place only once it is
// whole and its CRC matched; a failed entry's file is abandoned, so whatever
// stood at the final name stays as it was. Every entry that is not written
// for a reason other than the user's choice raises the ExitStatus to at
// least 1.
#pragma once

#include "app/run_state.h"
#include "extract/entry_name.h"

namespace sfx::app {

// REQUIRES: the current header read and the ArchiveHandle at its first packed
// byte, and run.entryMode the entry's permission bits or NoMode. In test mode
// the entry is expanded to nowhere. The output path is the run's
// outputFolder, '/' and the name; with the OverwriteFlag at OverwriteNever an
// existing file is left as it is, without a question.
void ExtractEntry(RunState& run);

// Called by the expansion loop once the entry's bytes are written and its CRC
// matched: stamps the stored date and time on the file being made and puts it
// in place of its final name. False once a failure is reported (the file is
// then gone and the final name untouched).
bool CommitOutput(RunState& run);

}  // namespace sfx::app
