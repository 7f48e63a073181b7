#pragma once

// Pieces of the delta planner shared with the encoder pool, which scans
// bands of cells in parallel.

#include <cstdint>
#include <span>

#include "codec/plan.h"

namespace kavo::codec {

// Tests and classifies the cells of bands [r0, r1) into `cells` (the whole
// grid, columns per band; entries of those bands must start at 0).
// Returns the number of changed cells. Both pictures must be valid.
// With a mask (the whole grid), only cells whose entry is set are tested.
int planDeltaBands(const std::uint8_t* current, const std::uint8_t* previous, int stride, int width, int height,
                   int columns, int r0, int r1, std::uint8_t* cells, const DirtyOptions& options,
                   const std::uint8_t* mask = nullptr);

// The mask's data when it covers the grid's cells, else nullptr (scan all).
const std::uint8_t* maskOrNull(std::span<const std::uint8_t> mask, std::size_t cells);

// Classifies every cell of bands [r0, r1) into `cells` (the whole grid).
// With a mask (columns * rows entries), only cells whose mask entry is set
// are classified; the others stay 0.
void classifyBands(const std::uint8_t* picture, int stride, int width, int height, int columns, int r0, int r1,
                   std::uint8_t* cells, const DirtyOptions& options, const std::uint8_t* mask = nullptr);

// The reference refinement's codec for a cell (kRefineLossyColours).
std::uint8_t refinementCodec(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1);

// One cell by the planner of the options.
std::uint8_t classifyCell(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1,
                          const DirtyOptions& options);

// Merge of a classified keyframe or refinement grid (lone JPEG cells
// reconsidered first with the adaptive planner).
std::vector<PlannedRect> mergeClassified(const std::uint8_t* picture, int stride, int width, int height,
                                         std::span<std::uint8_t> cells, int columns, int rows,
                                         const DirtyOptions& options);

// The end of a delta over a scanned grid: the motion-JPEG rule (or, with
// the adaptive planner, busy frames' cells re-classified by their changed
// pixels), the merge, and the adaptive cut to the changed pixels. Both
// pictures must be valid.
DirtyResult finishDelta(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current, int stride,
                        std::span<std::uint8_t> cells, int columns, int rows, int width, int height, int changed,
                        DirtyOptions options);

}  // namespace kavo::codec
