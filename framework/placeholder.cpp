// Replaced as the framework arrives.
