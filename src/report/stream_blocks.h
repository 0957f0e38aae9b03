// How the report's passes stream the records of "data.zx": block after
// block, in record order, each block split into chunks for the workers.
#pragma once

constexpr int BLOCK_ROWS = 16384;  // records per streamed block
constexpr int CHUNK_ROWS = 1024;   // records per piece of work; fixed, so sums merge alike
