// A trading word spelt outside the vocabulary's tables: the vocabulary check must fail.
const char* planted_side() { return "Sell"; }
