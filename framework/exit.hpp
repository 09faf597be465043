// The one way the process ends with a status: logs the Notice line and calls exit(),
// so static destructors (the log's exit fall-back among them) run. Any thread.
#pragma once

[[noreturn]] void exit_with_status(int status);
