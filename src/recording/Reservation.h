// The reservation: the job holds its writer while the user inserts an
// acceptable medium, for at most waitForCD minutes, with the prompt of the
// "waitForCD" file.
#pragma once

class Job;

namespace reservation {

// Opens the tray (when configured), prompts, tells the client the writer
// is reserved, then tests for a disc and asks isMediumOK every round until
// one is accepted. Throws "reservation cancelled" (the client cancelled or
// went away), "reservation timeout"; the tray is closed again then.
void reserve(Job& job);
// The prompt: the "waitForCD" file's lines with its placeholders filled
// in ("%d" and "$reservedMinutes", "$writerNo", "$writerType"; "CD-R(W)"
// becomes the DVD kind asked for), else "Please insert a MEDIUM!".
void insertMediumPrompt(Job& job);

}  // namespace reservation
