"""Auto-regression search (placeholder)."""
