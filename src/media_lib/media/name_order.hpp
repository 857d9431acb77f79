// Pages in name order through the name-key listing index.
#pragma once

#include <cstdint>
#include <string_view>

#include "media_lib/listing_indexes.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::media_lib {

// A page in name order walks the name-key index: the key of the `rows`-th item of the filter in
// key order, looking at the first `window` keys only (no row: the page sorts every item
// instead), then the page among the items up to that key and those without a key. Exposed so
// their plans can be inspected.
inline constexpr int64_t kNameOrderWindowFactor = 16;
inline constexpr int64_t kNameOrderWindowMin = 20'000;
inline constexpr int64_t kNameOrderWindowMax = 1'000'000;
QueryBuilder name_order_bound_query(const MediaListFilter& filter, SortDirection direction, int64_t rows,
                                    int64_t window);
QueryBuilder name_order_page_query(const MediaPageRequest& request, std::string_view bound);

}  // namespace kz::media_lib
