// Remembering the working directory by a descriptor, to return to it later.
#pragma once

struct working_dir_mark {
  int descriptor = -1;
};

// 0 on success; 1 with errno from the failed open (the mark then holds -1).
int remember_working_directory(working_dir_mark *mark);
// 0 on success; 1 with errno from the failed fchdir.
int return_to_working_directory(const working_dir_mark *mark);
void forget_working_directory(working_dir_mark *mark);

// Owns a mark for a scope: forgets it on every path out.
class scoped_working_dir_mark {
 public:
  scoped_working_dir_mark() = default;
  ~scoped_working_dir_mark() { forget_working_directory(&mark_); }
  scoped_working_dir_mark(const scoped_working_dir_mark &) = delete;
  scoped_working_dir_mark &operator=(const scoped_working_dir_mark &) = delete;
  working_dir_mark *get() { return &mark_; }

 private:
  working_dir_mark mark_;
};
