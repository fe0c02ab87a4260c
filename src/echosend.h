// echosend, the echo replies' way out: its run, for main and for drivers
// that run it in-process (the crash tests).
#ifndef ECHOSEND_H_
#define ECHOSEND_H_

// One run: hands every reply of ECHO.IN in the current directory to the
// mail server, as the environment's settings say; returns the exit
// status.
int SendQueue();

#endif  // ECHOSEND_H_
