import json
import re
import unittest

from server import paths, render
from server.tests.support import FIXTURES, PROJECT_ROOT

VALUES = render.PageValues(nonce="n0nce", ws_token="tok", build_label="Development build")


class FenceTest(unittest.TestCase):
    TEMPLATE = (
        "<head>\n"
        "  <!--edition:full-->\n"
        '  <link href="/static/view-tools.css">\n'
        "  <!--/edition:full-->\n"
        "</head>\n"
        "<h1>Brindlemar<!--edition:qel--><span>Qel</span><!--/edition:qel--></h1>\n"
    )

    def test_keeps_only_its_own_edition(self) -> None:
        cases = [
            ("qel", "<head>\n</head>\n<h1>Brindlemar<span>Qel</span></h1>\n"),
            ("full", '<head>\n  <link href="/static/view-tools.css">\n</head>\n'
                     "<h1>Brindlemar</h1>\n"),
        ]
        for edition, expected in cases:
            with self.subTest(edition):
                self.assertEqual(render.resolve_fences(self.TEMPLATE, edition), expected)

    def test_unpaired_fences_are_refused(self) -> None:
        cases = [
            ("never closed", "a<!--edition:full-->b"),
            ("closed without opening", "a<!--/edition:qel-->b"),
            ("closed by the other edition", "<!--edition:full-->b<!--/edition:qel-->"),
            ("nested", "<!--edition:full--><!--edition:full-->b<!--/edition:full-->"),
            ("unknown edition", "<!--edition:pro-->b<!--/edition:pro-->"),
        ]
        for name, template in cases:
            for edition in render.EDITIONS:
                with self.subTest(name, edition=edition):
                    with self.assertRaises(render.TemplateError):
                        render.resolve_fences(template, edition)


class PlaceholderTest(unittest.TestCase):
    def test_values_are_escaped_for_where_they_stand(self) -> None:
        template = ('<h1 title="%%BUILD_LABEL%%"></h1>'
                    '<script>const id = "%%DEFAULT_IDENTITY%%";</script>')
        values = render.PageValues(nonce="n", ws_token="t", build_label='say "hi" & <go>',
                                   identity="</script><script>alert('x')</script>")
        page = render.render_overlay(template, "qel", values).html
        self.assertIn('title="say &quot;hi&quot; &amp; &lt;go&gt;"', page)
        self.assertEqual(page.count("</script>"), 1)
        self.assertNotIn("'", page)

    def test_one_pass_and_unknown_names_are_emptied(self) -> None:
        template = "<p>%%VIEW_PLAY%%|%%SOMETHING_NEW%%|%%EDITION%%</p>"
        values = render.PageValues(nonce="n", ws_token="t", build_label="%%EDITION%%")
        page = render.render_overlay(template + '<i title="%%BUILD_LABEL%%">', "full", values)
        self.assertEqual(page.unknown_placeholders, ("SOMETHING_NEW",))
        self.assertIn(f"<p>{render.VIEW_PLAY}||full</p>", page.html)
        # A value that looks like a placeholder is text, not a second round of filling.
        self.assertIn('title="%%EDITION%%"', page.html)

    def test_fixture_template_renders_without_placeholders(self) -> None:
        template = (FIXTURES / "overlay.html").read_text(encoding="utf-8")
        for edition in render.EDITIONS:
            with self.subTest(edition):
                page = render.render_overlay(template, edition, VALUES)
                self.assertEqual(page.unknown_placeholders, ())
                self.assertIsNone(re.search(r"%%[A-Z_]+%%", page.html))


class ShellAgreementTest(unittest.TestCase):
    """The backend plays the shell's own build by default, and serves the shell's policy: both
    come from the product facts the shell's build compiles in."""

    FACTS = json.loads((PROJECT_ROOT / "shell" / "config" / "product.json").read_text())

    def test_defaults_match_the_shells_build(self) -> None:
        from server.run import SHELL_EDITION, SHELL_VERSION

        edition = "qel" if self.FACTS["identifier"] == "com.brindlemar.qel" else "full"
        self.assertEqual((SHELL_EDITION, SHELL_VERSION), (edition, self.FACTS["version"]))
        self.assertEqual(render.PRODUCT_NAMES, self.FACTS["product_names"])
        self.assertEqual(paths.TEMPLATE_PATH, PROJECT_ROOT / "overlay" / "index.html")

    def test_policy_is_the_shells(self) -> None:
        self.assertEqual(render.SHELL_CSP, self.FACTS["csp"])


if __name__ == "__main__":
    unittest.main()
