#pragma once
// The lines of the console's log memo, without a toolkit: a window mirrors them
// and the headless program simply keeps them. Every line stays: the log is never
// trimmed. Main thread only.
#include <functional>
#include <string>
#include <vector>

class TMemoLines {
public:
  int Count() const { return static_cast<int>(FLines.size()); }
  const std::string& operator[](int Index) const { return FLines.at(static_cast<std::size_t>(Index)); }
  const std::vector<std::string>& Items() const { return FLines; }

  // Appends one line, then raises OnChange.
  void Add(std::string Line) {
    FLines.push_back(std::move(Line));
    if (OnChange) OnChange();
  }

  // Raised after every change; a view reads the lines it has not shown yet.
  std::function<void()> OnChange;

private:
  std::vector<std::string> FLines;
};
