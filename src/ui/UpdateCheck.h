#pragma once

// The tray's "Check for update": asks the service, then says the agent is
// current, or offers to open the download address. A failed check is shown as
// such, never as either answer.
void runUpdateCheck();
