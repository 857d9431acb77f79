// Embeddings for the ranking tests and benchmarks: directions drawn uniformly (normal
// coordinates scaled to length 1), as the towers' normalised outputs are.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace kz::clip_embed::testing {

template <class Engine>
std::vector<float> random_unit_vector(Engine& rng, std::size_t dimension) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dimension);
  float norm = 0.0f;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

}  // namespace kz::clip_embed::testing
