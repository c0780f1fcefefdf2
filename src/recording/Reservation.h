// The reservation: the job holds its writer while the user inserts an
// acceptable medium, for at most waitForCD minutes, with the prompt of the
// "waitForCD" file.
#pragma once

#include <functional>

class Job;

namespace reservation {

// Opens the tray (when configured), prompts, tells the client the writer
// is reserved, then tests for a disc and asks isMediumOK every round until
// one is accepted. Throws "reservation cancelled" (the client cancelled or
// went away), "reservation timeout"; the tray is closed again then.
void reserve(Job& job);
// The same, but the wait also ends once wanted() is false (looked at
// between two rounds): false then, and the tray is left as it is (it may
// hold the disc just written). True when a medium was accepted.
bool reserve(Job& job, const std::function<bool()>& wanted);
// The prompt: the "waitForCD" file's lines with its placeholders filled
// in ("%d" and "$reservedMinutes", "$writerNo", "$writerType"; "CD-R(W)"
// becomes the DVD kind asked for), else "Please insert a MEDIUM!".
void insertMediumPrompt(Job& job);

}  // namespace reservation
