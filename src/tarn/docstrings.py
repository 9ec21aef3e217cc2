"""Operator documentation written from the combined schema."""

__all__ = ["set_docstrings", "docstring_of"]


def docstring_of(op):
    """Return the documentation text of ``op`` built from its schema."""
    schemas = op.schemas()
    lines = [schemas.get("description", op.name()), ""]
    if "documentation_url" in schemas:
        lines += [f"Documentation: {schemas['documentation_url']}", ""]
    inner = op.hyperparam_schema() or {}
    props = inner.get("properties", {})
    if props:
        lines += ["Parameters", "----------"]
        for key, prop in props.items():
            kind = prop.get("type") or ("enum" if "enum" in prop else
                                        "union" if "anyOf" in prop else "any")
            default = f", default {prop['default']!r}" if "default" in prop else ""
            lines.append(f"{key} : {kind}{default}")
            if prop.get("description"):
                lines.append(f"    {prop['description']}")
    return "\n".join(lines)


def set_docstrings(op):
    """Write the documentation of ``op`` (an operator) from its schema; returns None."""
    op.__doc__ = docstring_of(op)
