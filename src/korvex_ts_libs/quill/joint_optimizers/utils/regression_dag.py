"""Search graphs of regression stages (placeholder; see auto_blend_learner)."""
