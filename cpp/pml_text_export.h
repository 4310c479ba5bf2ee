// Record batches as text: CSV lines of the texts rows show, or JSON lines of the rows of batch
// reading.
#pragma once

#include <string>

#include "pml_fill.h"

// Appends the rows of a batch whose columns are all in the shown form (texts and integers), as
// CSV lines without a header.
void append_csv_rows(std::string& out, const BatchData& batch);

// Appends the rows of a batch as JSON objects, one per line, as json.dumps writes the rows of
// batch reading: the same keys (the columns' names) in the same order, the same values.
void append_json_rows(std::string& out, const BatchData& batch,
                      const std::vector<StreamColumn>& columns);
