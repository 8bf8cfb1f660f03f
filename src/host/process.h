/// The process and its surroundings: the CPUs it may use, its console, the
/// fatal signals and the threads they must not reach.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kelsor::host {

class Folder;

/// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

/// True when standard error is a terminal (where a live progress line may go).
bool stderr_is_terminal();

/// True when the user's locale (LC_ALL, else LC_CTYPE, else LANG) is a
/// UTF-8 one, so that the program's own texts are written in UTF-8; on
/// Windows, when standard error is a console, which is written in UTF-16
/// from UTF-8 whatever its code page.
bool messages_in_utf8();

/// How what reads the messages (a terminal, mostly) takes the bytes of a
/// name, for telling which of them are controls there.
enum class NameBytes {
  utf8,       // a UTF-8 locale; on Windows always, where names are UTF-8 inside
  gbk,        // a GBK locale: a lead byte and its trail are one character
  gb18030,    // a GB18030 locale: GBK's, and four bytes (lead, digit, lead, digit) too
  eight_bit,  // any other (C, Latin-1, EUC-CN): bytes 0x80-0x9F are the C1 controls
};
NameBytes names_in_messages();

/// Writes `text` to standard error, or with `to_stdout` to standard output:
/// as bytes, but to a Windows console as the characters of its UTF-8, so
/// that names read right under any code page.
void write_text(std::string_view text, bool to_stdout = false);

/// Makes the process safe from its surroundings before any file is opened:
/// closed standard descriptors are opened on the null device (so no input or
/// output lands on them), a closed pipe or the file-size limit makes a write
/// fail instead of ending the program, and SIGINT, SIGTERM, SIGHUP and
/// SIGQUIT remove the pending output before ending it.
void prepare_process();

/// The file that a fatal signal removes: the temporary output `name` in
/// `folder` while it is in progress, or none (null). Call from the thread
/// that prepared the process, with the fatal signals held (SignalsHeld).
void set_removed_on_signal(const Folder* folder, const std::string* name);

/// Ends the process at once with status 141 (128 + SIGPIPE, as a shell tells
/// a writer whose reader has gone), saying nothing, after removing the file
/// recorded for the fatal signals as their handler does. From any thread.
[[noreturn]] void end_for_closed_pipe();

/// While one lives, the fatal signals wait on the calling thread, so that a
/// file and the record of it for the signal handler come into being together.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  bool held_ = false;
  alignas(8) unsigned char saved_[128] = {};  // the mask before, as the host keeps it
};

/// Starts a thread with the fatal signals blocked in it, so that they are
/// handled on the thread that prepared the process. Throws as std::thread
/// does when no thread can be had.
std::thread start_thread(std::function<void()> body);

}  // namespace kelsor::host
