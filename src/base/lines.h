// The lines of a text, without their newlines, in order:
//
//   for (std::string_view line : base::Lines(text)) ...
//
// A final line without a newline still counts; an empty text has none, and
// a text ending in a newline has no empty line after it. Nothing is copied:
// the views point into the text, which must outlive the loop.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace base {

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    iterator(std::string_view text, size_t pos) : text_(text), pos_(pos) { findEnd(); }

    std::string_view operator*() const { return text_.substr(pos_, end_ - pos_); }
    iterator& operator++() {
      pos_ = end_ + 1;
      findEnd();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }

   private:
    // Past the text, the iterator is the end one.
    void findEnd() {
      if (pos_ >= text_.size()) {
        pos_ = std::string_view::npos;
        return;
      }
      end_ = text_.find('\n', pos_);
      if (end_ == std::string_view::npos) end_ = text_.size();
    }

    std::string_view text_;
    size_t pos_ = std::string_view::npos;
    size_t end_ = 0;
  };

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

}  // namespace base
