  // What the page's marks on the rows the script leaves out say, as the button says it.
  const omittedReasons = {
    repeat: "doppelt", "no-ipv6": "ohne IPv6-Adresse", conflict: "Adresse schon vergeben",
  };

  // The command cell `cell` of every row not marked as left out, one per line, in table order;
  // the button then counts what it copied and what it left out, and why. Where the clipboard
  // cannot be written, the commands are selected in a field below the button instead.
  async function copyAll(cell) {
    const commands = document.querySelectorAll(`tr:not([data-omitted]) > ${cell}`);
    const text = Array.from(commands, (command) => command.textContent + "\n").join("");
    const number = (count) => count.toLocaleString("de-DE");
    let done = `✔ ${number(commands.length)} ${commands.length === 1 ? "Befehl" : "Befehle"}`;
    const omitted = document.querySelectorAll("tr[data-omitted]");
    if (omitted.length > 0) {
      const why = Object.entries(omittedReasons).flatMap(([reason, words]) => {
        const count = document.querySelectorAll(`tr[data-omitted="${reason}"]`).length;
        return count > 0 ? [`${number(count)} ${words}`] : [];
      });
      done += ` (${number(omitted.length)} ausgelassen: ${why.join(", ")})`;
    }
    const button = document.getElementById("allBtn");
    const select = () => {
      let field = document.getElementById("all");
      if (!field) {
        field = document.createElement("textarea");
        field.id = "all";
        field.readOnly = true;
        button.parentElement.after(field);
      }
      field.value = text;
      field.select();
    };
    if (await copyText(button, text, select, done)) document.getElementById("all")?.remove();
  }
