"""Stand-in for the MIRVAL engine: the engine's whole process surface, for tests and development."""
