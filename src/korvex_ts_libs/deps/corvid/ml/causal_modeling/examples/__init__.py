"""Example programs of the causal-modelling toolkit."""
