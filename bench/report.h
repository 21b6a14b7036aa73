// Number formatting, order statistics and plain-text tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace atmoam::bench {

// 1234567.8 -> "1,234,568".
std::string grouped(double v);
// Fixed-point with `decimals` places.
std::string fixed(double v, int decimals);

double median(std::vector<double> v);
// The p-quantile (0..1) of sorted values, nearest rank.
uint64_t quantile(const std::vector<uint64_t>& sorted, double p);

// Columns separated by two blanks; the first column left-aligned, the
// others right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> head) : head_(std::move(head)) {}
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print() const;

 private:
  std::vector<std::string> head_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace atmoam::bench
