  // The asynchronous clipboard exists only in secure contexts (https, localhost), so over plain
  // HTTP to another host, or when it refuses, the text is selected and copied the older way;
  // when that fails too the text stays selected for Ctrl+C and the button says so. `done` is
  // the mark of a copy that worked, where a button has more to say than the check mark.
  async function copyText(button, text, select, done = "✔") {
    let copied = false;
    try {
      if (navigator.clipboard) {
        await navigator.clipboard.writeText(text);
        copied = true;
      }
    } catch (error) {
      copied = false;
    }
    if (!copied) {
      select();
      try {
        copied = document.execCommand("copy");
      } catch (error) {
        copied = false;
      }
    }
    // A second click while the mark shows must not take the mark for the label.
    button.dataset.label ??= button.textContent;
    button.textContent = copied ? done : "✘";
    clearTimeout(button.restore);
    button.restore = setTimeout(() => { button.textContent = button.dataset.label; }, 1200);
    return copied;
  }
