// Standard input, output and error open before a program opens anything else: on Linux a number
// among 0 to 2 that the program was started without would otherwise go to the next file it or a
// library opens (libusb's event descriptor, a PNG being written), and reads of standard input or
// writes of standard output would reach that file. Plain functions, no allocation: the capture
// tool calls them as the programs beside it do.
#ifndef COMMON_STANDARD_STREAMS_H
#define COMMON_STANDARD_STREAMS_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for reading on 0, for writing
// on the others). Returns whether standard output was open to begin with. (On Windows a missing
// handle is no number a later file could take: nothing is opened, and the answer is whether
// the program was given a standard output handle.)
bool open_closed_standard_streams();

#endif
