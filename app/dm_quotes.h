#pragma once
// The quotes data module: owns the table of quotes, open and empty from creation.
#include "platform/memory_table.h"

class TDMQuotes {
public:
  // Defines cdsQuotes (ID, NAME, EXCHANGE, OPEN, HIGH, LOW, LAST, CHANGE) with
  // its ID index active, hooks its handlers and opens it.
  TDMQuotes();
  TDMQuotes(const TDMQuotes&) = delete;
  TDMQuotes& operator=(const TDMQuotes&) = delete;

  // Its component name travels on the wire as the dataset name.
  platform::TMemoryTable cdsQuotes{"cdsQuotes"};

  // Open handler: ID is the key field (pfInKey), the others keep their flags.
  void cdsQuotesAfterOpen(platform::TMemoryTable* DataSet);
  // Before-post handler: CHANGE := LAST - OPEN, whoever posts (nulls read 0).
  void cdsQuotesBeforePost(platform::TMemoryTable* DataSet);
};
