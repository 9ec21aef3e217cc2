"""Message texts of the trend-to-residual forecaster."""

TEXTS = {
    "KORVEXTSLIBS0038E": "Unknown trend model: use 'Linear', 'Poly' or 'Mean'.",
    "KORVEXTSLIBS0039E": "Unknown residual model: use 'Linear', 'Difference' or 'GeneralizedMean'.",
    "KORVEXTSLIBS0040E": "A new observation must hold exactly one column: the target value.",
    "KORVEXTSLIBS0041E": "A single update takes exactly one new observation (one row).",
}
