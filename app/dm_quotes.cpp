/*
 * Builds the quotes table's fields and its ID index in the constructor and hooks the open and
 * before-post handlers through lambdas that call back into this module. It then opens the table,
 * so the open handler runs once during construction.
 */
#include "app/dm_quotes.h"

using platform::TFieldType;

TDMQuotes::TDMQuotes() {
  cdsQuotes.AddField("ID", TFieldType::ftInteger);
  cdsQuotes.AddField("NAME", TFieldType::ftString, 30);
  cdsQuotes.AddField("EXCHANGE", TFieldType::ftString, 30);
  cdsQuotes.AddField("OPEN", TFieldType::ftFloat);
  cdsQuotes.AddField("HIGH", TFieldType::ftFloat);
  cdsQuotes.AddField("LOW", TFieldType::ftFloat);
  cdsQuotes.AddField("LAST", TFieldType::ftFloat);
  cdsQuotes.AddField("CHANGE", TFieldType::ftFloat);
  // Not unique: a browser may insert a second record with an existing ID.
  cdsQuotes.AddIndex("cdsQuotesIndex1", "ID");
  cdsQuotes.SetIndexName("cdsQuotesIndex1");
  // Both handlers are hooked before Open, so AfterOpen already fires for the Open call below.
  cdsQuotes.AfterOpen = [this](platform::TMemoryTable* DataSet) { cdsQuotesAfterOpen(DataSet); };
  cdsQuotes.BeforePost = [this](platform::TMemoryTable* DataSet) { cdsQuotesBeforePost(DataSet); };
  cdsQuotes.Open();
}

void TDMQuotes::cdsQuotesAfterOpen(platform::TMemoryTable* DataSet) {
  if (DataSet) DataSet->FieldByName("ID").ProviderFlags += platform::TProviderFlag::pfInKey;
}

void TDMQuotes::cdsQuotesBeforePost(platform::TMemoryTable* DataSet) {
  if (!DataSet) return;
  // Example: a quote posted with OPEN 8305 and LAST 8290 stores CHANGE as -15.
  DataSet->FieldByName("CHANGE").SetAsFloat(DataSet->FieldByName("LAST").AsFloat() -
                                            DataSet->FieldByName("OPEN").AsFloat());
}
